#include "logger/stack_trace.h"

#include "logger/logger_internal.h"

namespace kavo::logger {

std::string StackTrace() {
  // Skip this function's own frame.
  return internal::FormatStack(internal::CaptureStack(1));
}

}  // namespace kavo::logger
