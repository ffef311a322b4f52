// A text dump of the calling thread's stack, for error records that carry
// one as a field.
#ifndef KAVO_LOGGER_STACK_TRACE_H_
#define KAVO_LOGGER_STACK_TRACE_H_

#include <string>

namespace kavo::logger {

// The calling thread's stack, innermost frame (the caller of StackTrace)
// first, each frame "function\n\tfile:line", frames separated by "\n".
std::string StackTrace();

}  // namespace kavo::logger

#endif  // KAVO_LOGGER_STACK_TRACE_H_
