// Where the connector's blocks come from: large ones (the copies of a large message on its way) from
// the kept mappings of AllocateLargeBlock, so a burst of large messages holds the pages of the copies
// alive at once and no more; everything else from the heap. The sanitizers' builds keep their own
// allocator, which has to see every block.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/base/heap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAVO_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZAVO_SANITIZED_HEAP 1
#endif
#endif

#ifndef ZAVO_SANITIZED_HEAP

namespace {

void* Block(std::size_t n) noexcept {
  if (n >= zavo::kLargeBlock) {
    if (void* p = zavo::AllocateLargeBlock(n)) return p;
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* BlockOrThrow(std::size_t n) {
  void* p = Block(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p) noexcept {
  if (!zavo::FreeLargeBlock(p)) std::free(p);
}

}  // namespace

// Every plain form, so that each block is made and freed by the same pair whichever form a caller uses.
void* operator new(std::size_t n) { return BlockOrThrow(n); }
void* operator new[](std::size_t n) { return BlockOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Block(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Block(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

#endif
