// Giving freed heap back to the system. The allocator keeps the pages of freed blocks resident for the
// next allocations of the same thread's arena; a program that goes quiet after a burst of work (a poll, a
// push, a large message) calls this once the work has ended and its memory is freed, so what it held at
// its peak is not kept until the next burst. It walks every arena, so it belongs at such idle points, not
// on a path taken per message or per request. Thread-safe.
#pragma once

namespace zavo {

void GiveFreeHeapBack();

}  // namespace zavo
