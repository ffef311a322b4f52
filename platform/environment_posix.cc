#include <stdlib.h>

#include "platform/environment.h"

namespace kavo::platform {

Removal RemoveEnvironmentVariable(const char* name) {
  if (::getenv(name) == nullptr) return Removal::kNotSet;
  // glibc's unsetenv drops every entry of the name, should the environment
  // the process was given hold it twice; the check after it confirms that.
  (void)::unsetenv(name);
  return ::getenv(name) == nullptr ? Removal::kRemoved : Removal::kFailed;
}

}  // namespace kavo::platform
