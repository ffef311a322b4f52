#include "platform/descriptors.h"

namespace kavo::platform {

// Windows has no per-process cap on handles or sockets that a program could
// raise; they are bounded by memory only.
int RaiseDescriptorLimit() { return -1; }

}  // namespace kavo::platform
