// Windows implementation of allocator.h: the process heap needs no tuning
// and returns free pages to the system itself.
#include "base/allocator.h"

namespace korvo {

void limitAllocatorPools() {}

void releaseFreeMemory() {}

}  // namespace korvo
