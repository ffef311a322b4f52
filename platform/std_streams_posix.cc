#include "platform/std_streams.h"

namespace kavo::platform {

void WriteStandardStreamsAsBytes() {}

}  // namespace kavo::platform
