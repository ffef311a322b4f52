#include "rpc/local_listener.h"

#include <algorithm>

namespace kavo::rpc {

int ConnectionDescriptorCap(int limit) {
  if (limit < 0) return kMaxOpenDescriptors;
  // A limit too small for the reserve is split in half.
  int below_reserve = limit >= 2 * kReservedDescriptors
                          ? limit - kReservedDescriptors
                          : limit / 2;
  return std::min(kMaxOpenDescriptors, below_reserve);
}

}  // namespace kavo::rpc
