#include "platform/allocator.h"

namespace kavo::platform {

// The threshold that rises is glibc's; the Windows build's allocator has no
// such setting.
void ReturnLargeBlocksWhenFreed() {}

// The arenas are glibc's.
void UseFewArenas() {}

// Nothing is done on Windows: the growth this answers was measured with
// glibc's per-thread arenas, and the Windows heap keeps its own policy.
void ReturnFreedMemoryPeriodically(std::chrono::seconds, std::size_t) {}

}  // namespace kavo::platform
