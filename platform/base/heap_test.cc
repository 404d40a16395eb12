#include "platform/base/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace zavo {
namespace {

using namespace std::chrono_literals;

int WaitForTrims(const IdleHeapTrimmer& t, int want) {
  for (int i = 0; i < 500 && t.trims() < want; ++i) std::this_thread::sleep_for(10ms);
  return t.trims();
}

// A burst of Arms and Postpones gives one trim, once it has been quiet; a later burst gives another;
// a Postpone with no trim waiting starts none.
TEST(IdleHeapTrimmer, TrimsOncePerQuietBurst) {
  IdleHeapTrimmer t(500ms);
  t.Postpone();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(t.trims(), 0);
  for (int i = 0; i < 5; ++i) {
    t.Arm();
    std::this_thread::sleep_for(30ms);
    t.Postpone();
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(t.trims(), 0);  // never quiet for 500 ms so far
  EXPECT_EQ(WaitForTrims(t, 1), 1);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(t.trims(), 1);
  t.Arm();
  EXPECT_EQ(WaitForTrims(t, 2), 2);
}

// Ending a trimmer with a trim waiting neither waits for it nor trims.
TEST(IdleHeapTrimmer, EndsWithoutWaitingForTheQuiet) {
  const auto start = std::chrono::steady_clock::now();
  {
    IdleHeapTrimmer t(std::chrono::hours(1));
    t.Arm();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

constexpr size_t kMB = size_t{1} << 20;

// A large message's copies one after another, with small heap blocks made between them: each copy
// gets the pages the one before it left, when it fits in them, so the burst never holds more than the
// copies alive at once; one that does not fit gets new pages and the kept ones too small go.
TEST(LargeBlocks, ConsecutiveCopiesReuseTheFreedPages) {
  GiveFreeHeapBack();
  std::vector<std::unique_ptr<char[]>> small;
  void* a = AllocateLargeBlock(16 * kMB + 1);
  ASSERT_NE(a, nullptr);
  std::memset(a, 'a', 16 * kMB + 1);
  void* b = AllocateLargeBlock(16 * kMB + 300);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_TRUE(FreeLargeBlock(a));
  EXPECT_EQ(KeptLargeBlockBytes(), 16 * kMB + (64 << 10));
  for (int i = 0; i < 100; ++i) small.push_back(std::make_unique<char[]>(192));
  void* c = AllocateLargeBlock(16 * kMB + 200);  // a few bytes longer than a, the same 64 kB
  EXPECT_EQ(c, a);
  EXPECT_EQ(KeptLargeBlockBytes(), 0u);
  EXPECT_TRUE(FreeLargeBlock(b));
  void* d = AllocateLargeBlock(2 * kMB);  // the smallest kept one that is large enough
  EXPECT_EQ(d, b);
  EXPECT_TRUE(FreeLargeBlock(c));
  void* e = AllocateLargeBlock(17 * kMB);  // larger than any kept: new pages, and a's go
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KeptLargeBlockBytes(), 0u);
  static_cast<char*>(e)[17 * kMB - 1] = 'e';
  EXPECT_TRUE(FreeLargeBlock(d));
  EXPECT_TRUE(FreeLargeBlock(e));
  EXPECT_GT(KeptLargeBlockBytes(), 0u);
  GiveFreeHeapBack();
  EXPECT_EQ(KeptLargeBlockBytes(), 0u);
}

// Only its own blocks are taken back: heap blocks, nullptr and a block already given back are refused,
// so the caller frees them as it would have.
TEST(LargeBlocks, TakesBackOnlyItsOwnBlocks) {
  GiveFreeHeapBack();
  void* large = AllocateLargeBlock(kMB);
  ASSERT_NE(large, nullptr);
  void* heap_small = std::malloc(64);
  void* heap_large = std::malloc(4 * kMB);
  EXPECT_FALSE(FreeLargeBlock(nullptr));
  EXPECT_FALSE(FreeLargeBlock(heap_small));
  EXPECT_FALSE(FreeLargeBlock(heap_large));
  EXPECT_FALSE(FreeLargeBlock(static_cast<char*>(large) + 16));
  EXPECT_TRUE(FreeLargeBlock(large));
  EXPECT_FALSE(FreeLargeBlock(large));
  std::free(heap_small);
  std::free(heap_large);
  GiveFreeHeapBack();
}

// The mappings are bounded: with all of them in use a block comes from elsewhere (nullptr), and a
// block given back makes room again.
TEST(LargeBlocks, BoundedNumberOfMappings) {
  GiveFreeHeapBack();
  std::vector<void*> held;
  for (int i = 0; i < kLargeBlocksKept; ++i) {
    held.push_back(AllocateLargeBlock(kMB));
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(AllocateLargeBlock(kMB), nullptr);
  EXPECT_TRUE(FreeLargeBlock(held.back()));
  void* again = AllocateLargeBlock(2 * kMB);  // too large for the kept one: it is unmapped for this one
  EXPECT_NE(again, nullptr);
  held.back() = again;
  for (void* p : held) EXPECT_TRUE(FreeLargeBlock(p));
  GiveFreeHeapBack();
}

// Threads that make and free large blocks at once each keep their bytes to themselves.
TEST(LargeBlocks, ThreadsGetBlocksOfTheirOwn) {
  GiveFreeHeapBack();
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 50; ++i) {
        auto* p = static_cast<char*>(AllocateLargeBlock(kMB + static_cast<size_t>(i)));
        if (p == nullptr) continue;  // all mappings in use at that moment
        std::memset(p, 'a' + t, kMB);
        std::this_thread::yield();
        for (size_t k = 0; k < kMB; k += 4096)
          if (p[k] != 'a' + t) ++bad[static_cast<size_t>(t)];
        if (!FreeLargeBlock(p)) ++bad[static_cast<size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  GiveFreeHeapBack();
}

}  // namespace
}  // namespace zavo
