// Reading a secret that a person types at the console: a password or a
// one-time code, without showing it on the screen.
#ifndef KAVO_PLATFORM_CONSOLE_H_
#define KAVO_PLATFORM_CONSOLE_H_

#include <string>
#include <string_view>

namespace kavo::platform {

// Whether standard input is a terminal (POSIX) or a console (Windows), where
// a person sees a prompt and answers it. A pipe, a file or the null device
// is neither.
bool StdinIsConsole();

// Shows `prompt` on standard error, then reads one line from standard input
// with echo turned off, and turns echo on again. The line break that ends
// the line is shown, so that what follows starts on a line of its own.
// Returns "" and sets *line to the text without its line break, or returns
// why nothing was read: "nothing was entered" at the end of input, else the
// failed step and the system's reason (standard input is not a terminal or
// console, for one). Echo stays on after a failure.
// Not thread-safe: one read at a time.
std::string ReadLineWithoutEcho(std::string_view prompt, std::string* line);

// Turns echo on again if a ReadLineWithoutEcho under way turned it off;
// nothing otherwise. For a handler of a termination request (see
// termination.h) that ends the process during a read, so that the person
// is not left with a terminal that shows nothing they type. Safe to call
// from any thread, but not from a POSIX signal handler.
void RestoreConsoleEcho();

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_CONSOLE_H_
