// Giving freed heap back to the system. The allocator keeps the pages of freed blocks resident for the
// next allocations of the same thread's arena; a program that goes quiet after a burst of work (a poll, a
// push, a large message) calls this once the work has ended and its memory is freed, so what it held at
// its peak is not kept until the next burst. It walks every arena, so it belongs at such idle points, not
// on a path taken per message or per request. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace zavo {

// Also unmaps the large blocks kept for reuse (AllocateLargeBlock).
void GiveFreeHeapBack();

// Large blocks (kLargeBlock bytes and more) kept apart from the heap, for a program whose large
// messages pass through a few copies one after another. In the heap a freed copy's place is cut into by
// the small blocks made before the next copy, which then no longer fits there, and a burst spreads over
// one more copy's worth of pages than it ever holds at once. Here each block has a mapping of its own
// (its size rounded up to 64 kB), kept once freed and handed to the next large block it is big enough
// for, so a burst holds the pages of as many copies as are alive at once, and reuses them without
// faulting them in afresh. At most kLargeBlocksKept mappings exist at a time. Thread-safe.
inline constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
inline constexpr int kLargeBlocksKept = 8;
// A block of at least n bytes (n >= kLargeBlock), aligned for any type; nullptr when all the mappings
// are in use or the system has no memory left (the caller then takes one from the heap).
[[nodiscard]] void* AllocateLargeBlock(std::size_t n);
// Takes back a block of AllocateLargeBlock and returns true; returns false for any other pointer
// (nullptr included), which is left alone.
bool FreeLargeBlock(void* p);
// The bytes of the mappings kept free for reuse (for tests).
[[nodiscard]] std::size_t KeptLargeBlockBytes();

// One heap (malloc arena) for all the program's threads; first thing in main, before any thread starts.
// Left alone, the allocator gives every thread that allocates while another holds the heap an arena of
// its own, up to eight per core, each with heaps whose pages stay resident for that arena alone, and
// blocks freed on another thread than the one that made them are kept in the maker's arena. Threads that
// allocate at the same time wait for each other on the one heap: a program takes it where that costs
// nothing measurable at its job. Only the heap of the main arena goes back whole when trimmed: the
// other arenas keep the top of their heaps, up to the allocator's trim threshold (which grows to 64 MB
// after large blocks), so a program whose threads decode large messages keeps what they built there.
// zavo-upload keeps its arenas (it answered a request that came behind a large one about a third later on
// one heap, for some 20 kB); zavo-config, which had kept them for a tenth less CPU per task, takes the one
// heap: with arenas it still held 19-35 MB (from 7.5 MB idle) 30 s after a burst of hostile envelopes,
// on one heap it is back at its idle size.
void OneHeapForAllThreads();

// Gives freed heap back once a burst is over: each Arm (re)starts a quiet period, and when it has
// passed without another Arm, GiveFreeHeapBack runs on the trimmer's own thread. Trimming after every
// large message instead hands its pages back only for the next message of the burst to take them from
// the kernel again, page by page, which costs more than the copies that fill them. Thread-safe. The
// thread starts with the first Arm; the destructor ends and joins it without trimming.
class IdleHeapTrimmer {
 public:
  explicit IdleHeapTrimmer(std::chrono::milliseconds quiet) : quiet_(quiet) {}
  ~IdleHeapTrimmer();
  IdleHeapTrimmer(const IdleHeapTrimmer&) = delete;
  IdleHeapTrimmer& operator=(const IdleHeapTrimmer&) = delete;

  void Arm();
  // Restarts the quiet period when a trim is waiting; nothing otherwise.
  void Postpone();
  // How many times the heap was given back (for tests).
  [[nodiscard]] int trims() const;

 private:
  void Loop();

  const std::chrono::milliseconds quiet_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
  int trims_ = 0;                                             // guarded by mu_
  std::thread thread_;                                        // started under mu_
};

}  // namespace zavo
