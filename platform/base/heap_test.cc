#include "platform/base/heap.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace zavo
