#include "platform/base/heap.h"

#include <malloc.h>

namespace zavo {

void GiveFreeHeapBack() { ::malloc_trim(0); }

}  // namespace zavo
