// The connector's operator new and delete (large_blocks.cc) as the shipped program links them: this
// executable is built without the sanitizers, which bring their own allocator and so never run these.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/heap.h"

namespace zavo {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kGrain = std::size_t{64} << 10;  // the large blocks' mappings are multiples of it

// Around the threshold of the large blocks and on either side of their 64 kB steps.
constexpr std::size_t kSizes[] = {kMiB - 1,
                                  kMiB,
                                  kMiB + 1,
                                  kMiB + kGrain - 1,
                                  kMiB + kGrain,
                                  kMiB + kGrain + 1,
                                  2 * kMiB - kGrain,
                                  2 * kMiB + 8,
                                  3 * kMiB + 5 * kGrain + 3,
                                  kGrain,
                                  20 * kGrain + 1,
                                  256};
constexpr std::size_t kAlignment = 4096;

// The ways a caller makes and frees a block; each block is freed the way it was made.
enum class Form { kNew, kNewArray, kNothrow, kSized, kAligned };
constexpr Form kForms[] = {Form::kNew, Form::kNewArray, Form::kNothrow, Form::kSized, Form::kAligned};

struct Block {
  unsigned char* p = nullptr;
  std::size_t n = 0;
  Form form = Form::kNew;
  std::uint64_t id = 0;  // what its bytes say: no other block alive at the same time has it
};

unsigned char* Make(std::size_t n, Form form) {
  switch (form) {
    case Form::kNew:
    case Form::kSized:
      return static_cast<unsigned char*>(::operator new(n));
    case Form::kNewArray:
      return new unsigned char[n];
    case Form::kNothrow:
      return static_cast<unsigned char*>(::operator new(n, std::nothrow));
    case Form::kAligned:
      return static_cast<unsigned char*>(::operator new(n, std::align_val_t{kAlignment}));
  }
  return nullptr;
}

void Free(const Block& b) {
  switch (b.form) {
    case Form::kNew:
      ::operator delete(b.p);
      return;
    case Form::kSized:
      ::operator delete(b.p, b.n);
      return;
    case Form::kNewArray:
      delete[] b.p;
      return;
    case Form::kNothrow:
      ::operator delete(b.p, std::nothrow);
      return;
    case Form::kAligned:
      ::operator delete(b.p, std::align_val_t{kAlignment});
      return;
  }
}

// Every 8 bytes hold the block's id and their offset, the tail bytes the id's low byte: a block that
// shares any byte with another one alive, or that was given back under its holder, reads wrong.
void Fill(const Block& b) {
  std::size_t i = 0;
  for (; i + 8 <= b.n; i += 8) {
    const std::uint64_t word = b.id << 32 | i >> 3;
    std::memcpy(b.p + i, &word, 8);
  }
  for (; i < b.n; ++i) b.p[i] = static_cast<unsigned char>(b.id);
}

// The first offset whose byte is not what Fill wrote; b.n when all are.
std::size_t FirstWrong(const Block& b) {
  std::size_t i = 0;
  for (; i + 8 <= b.n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, b.p + i, 8);
    if (word != (b.id << 32 | i >> 3)) return i;
  }
  for (; i < b.n; ++i)
    if (b.p[i] != static_cast<unsigned char>(b.id)) return i;
  return b.n;
}

// Threads make bursts of large blocks in every form, several alive at once per thread (together more
// than the kept mappings, so some come from the heap), each filled and checked while the others run;
// after each burst a thread arms the idle trim, which then gives the kept mappings back while other
// threads are still in a burst. Every byte of every block reads as it was written until it is freed.
TEST(ConnectorAllocator, ThreadsKeepTheirBytesThroughBurstsAndIdleTrims) {
  // The program's operator new is the one linked here: a freed large block stays kept for the next one.
  GiveFreeHeapBack();
  void* probe = ::operator new(kMiB);
  ::operator delete(probe);
  ASSERT_GT(KeptLargeBlockBytes(), 0u) << "operator new does not take large blocks from their mappings";

  constexpr int kThreads = 6;
  constexpr int kBursts = 12;
  constexpr std::size_t kAlive = 4;  // per thread, at most
  IdleHeapTrimmer trimmer(2ms);
  std::atomic<std::uint64_t> next_id{1};
  std::latch start(kThreads);
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string& fault = faults[static_cast<std::size_t>(t)];
      const auto check = [&](const Block& b, const char* when) {
        const std::size_t at = FirstWrong(b);
        if (at != b.n && fault.empty()) {
          fault = "thread " + std::to_string(t) + ": block " + std::to_string(b.id) + " of " +
                  std::to_string(b.n) + " bytes wrong at offset " + std::to_string(at) + " " + when;
          ADD_FAILURE() << fault;  // at once: a block given out twice is soon freed twice too
        }
      };
      std::uint64_t seed = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(t + 1);
      const auto random = [&seed](std::size_t below) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(seed >> 33) % below;
      };
      std::vector<Block> alive;
      start.arrive_and_wait();
      for (int burst = 0; burst < kBursts && fault.empty(); ++burst) {
        for (int step = 0; step < 24; ++step) {
          if (alive.size() == kAlive || (!alive.empty() && random(3) == 0)) {
            const std::size_t k = random(alive.size());
            check(alive[k], "when freed");
            Free(alive[k]);
            alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(k));
          }
          Block b;
          b.n = kSizes[random(std::size(kSizes))];
          b.form = kForms[random(std::size(kForms))];
          b.id = next_id.fetch_add(1);
          b.p = Make(b.n, b.form);
          if (b.p == nullptr) {
            fault = "thread " + std::to_string(t) + ": no block of " + std::to_string(b.n) + " bytes";
            break;
          }
          if (b.form == Form::kAligned && reinterpret_cast<std::uintptr_t>(b.p) % kAlignment != 0) {
            fault = "thread " + std::to_string(t) + ": an aligned block off its alignment";
          }
          Fill(b);
          alive.push_back(b);
          std::this_thread::yield();
          check(b, "while others ran");
        }
        for (const Block& a : alive) {
          check(a, "at the burst's end");
          Free(a);
        }
        alive.clear();
        trimmer.Arm();
        std::this_thread::sleep_for(std::chrono::microseconds(500 * random(8)));
      }
      for (const Block& a : alive) Free(a);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults, std::vector<std::string>(kThreads));

  // Once all is quiet the trim gives every kept mapping back, and large blocks are made anew after it.
  trimmer.Arm();
  for (int i = 0; i < 500 && KeptLargeBlockBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(KeptLargeBlockBytes(), 0u);
  EXPECT_GT(trimmer.trims(), 0);
  Block again{static_cast<unsigned char*>(::operator new(2 * kMiB)), 2 * kMiB, Form::kNew, next_id.load()};
  Fill(again);
  EXPECT_EQ(FirstWrong(again), again.n);
  Free(again);
  EXPECT_GT(KeptLargeBlockBytes(), 0u);
  GiveFreeHeapBack();
}

}  // namespace
}  // namespace zavo
