#include "platform/process.h"

namespace kavo::platform {

std::string ExitStatus::ToString() const {
  if (!error.empty()) return error;
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

}  // namespace kavo::platform
