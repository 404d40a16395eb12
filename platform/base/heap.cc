#include "platform/base/heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace zavo {

namespace {

constexpr std::size_t kLargeBlockGrain = std::size_t{64} << 10;

struct LargeMapping {
  char* base = nullptr;
  std::size_t size = 0;
  bool used = false;
};

struct LargeBlocks {
  std::mutex mu;
  std::array<LargeMapping, kLargeBlocksKept> maps;  // guarded by mu
  // Every mapping ever made lies in [lo, hi): most pointers given to FreeLargeBlock are heap blocks
  // outside it and are turned away without the lock.
  std::atomic<std::uintptr_t> lo{UINTPTR_MAX};
  std::atomic<std::uintptr_t> hi{0};
};

// Made before any code runs and never destroyed, as the allocator it stands beside: blocks are made
// and freed from static constructors and destructors too.
constinit LargeBlocks large_blocks;

LargeBlocks& Large() { return large_blocks; }

// Unmaps the free mappings; under mu.
void UnmapFree(LargeBlocks& b) {
  for (LargeMapping& m : b.maps) {
    if (m.base == nullptr || m.used) continue;
    ::munmap(m.base, m.size);
    m = LargeMapping{};
  }
}

}  // namespace

void* AllocateLargeBlock(std::size_t n) {
  if (n > SIZE_MAX - kLargeBlockGrain) return nullptr;
  const std::size_t size = (n + kLargeBlockGrain - 1) & ~(kLargeBlockGrain - 1);
  LargeBlocks& b = Large();
  std::lock_guard lock(b.mu);
  LargeMapping* fit = nullptr;
  for (LargeMapping& m : b.maps)
    if (m.base != nullptr && !m.used && m.size >= size && (fit == nullptr || m.size < fit->size)) fit = &m;
  if (fit != nullptr) {
    fit->used = true;
    return fit->base;
  }
  // None fits: the kept ones are too small for what comes now, and make room for a new one.
  UnmapFree(b);
  LargeMapping* slot = nullptr;
  for (LargeMapping& m : b.maps)
    if (m.base == nullptr) slot = &m;
  if (slot == nullptr) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  *slot = LargeMapping{static_cast<char*>(p), size, true};
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  if (at < b.lo.load(std::memory_order_relaxed)) b.lo.store(at, std::memory_order_release);
  if (at + size > b.hi.load(std::memory_order_relaxed)) b.hi.store(at + size, std::memory_order_release);
  return p;
}

bool FreeLargeBlock(void* p) {
  LargeBlocks& b = Large();
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  if (at < b.lo.load(std::memory_order_acquire) || at >= b.hi.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(b.mu);
  for (LargeMapping& m : b.maps) {
    if (m.base != p || !m.used) continue;
    m.used = false;
    return true;
  }
  return false;
}

std::size_t KeptLargeBlockBytes() {
  LargeBlocks& b = Large();
  std::lock_guard lock(b.mu);
  std::size_t kept = 0;
  for (const LargeMapping& m : b.maps)
    if (m.base != nullptr && !m.used) kept += m.size;
  return kept;
}

void GiveFreeHeapBack() {
  {
    LargeBlocks& b = Large();
    std::lock_guard lock(b.mu);
    UnmapFree(b);
  }
  ::malloc_trim(0);
}

void OneHeapForAllThreads() { ::mallopt(M_ARENA_MAX, 1); }

IdleHeapTrimmer::~IdleHeapTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleHeapTrimmer::Arm() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    due_ = std::chrono::steady_clock::now() + quiet_;
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  cv_.notify_all();
}

void IdleHeapTrimmer::Postpone() {
  {
    std::lock_guard lock(mu_);
    if (!due_) return;
    due_ = std::chrono::steady_clock::now() + quiet_;
  }
  cv_.notify_all();
}

int IdleHeapTrimmer::trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void IdleHeapTrimmer::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!due_) {
      cv_.wait(lock, [&] { return stopping_ || due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    if (std::chrono::steady_clock::now() < due) {
      // A later Arm moves the deadline; the wait then starts over from the new one.
      cv_.wait_until(lock, due, [&] { return stopping_ || due_ != due; });
      continue;
    }
    due_.reset();
    lock.unlock();
    GiveFreeHeapBack();
    lock.lock();
    ++trims_;
  }
}

}  // namespace zavo
