#include "platform/allocator.h"

namespace kavo::platform {

// The threshold that rises is glibc's; the Windows build's allocator has no
// such setting.
void ReturnLargeBlocksWhenFreed() {}

}  // namespace kavo::platform
