#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/std_streams.h"

namespace kavo::platform {

void WriteStandardStreamsAsBytes() {
  // Both the stdio streams and the descriptors under them (the logs write
  // to descriptor 2 directly): _setmode changes the descriptor, which the
  // stream shares. A descriptor that is not open (no console, no
  // redirection) is left as it is.
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  (void)::_setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kavo::platform
