// The plain line log: one line per call on standard error, led by the local
// date and time ("2006/01/02 15:04:05 message"). A line break is added only
// when the message does not already end with one. Every other control
// character of the message is written as an escape ("\n", "\t", "\x1b",
// "\u0085"; see logger/escape.h), so a call gives exactly one line whatever
// text it carries; text without control characters is written as it is.
// Each line reaches the file descriptor in one write, so lines from
// concurrent threads never interleave.
//
// Three kinds of call, each with a fatal form that writes its line and ends
// the process with exit status 1 at once (nothing registered for a normal end,
// such as the structured logger's flush, runs):
//   Printf(format, args...)  formatted (absl::StrFormat syntax, checked at
//                            compile time)
//   Println(values...)       values written one after another, separated by
//                            single spaces
//   Print(value)             one value written as text
//
// Safe for concurrent use.
#ifndef KAVO_LOGGER_LOG_H_
#define KAVO_LOGGER_LOG_H_

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/strings/str_format.h"

namespace kavo::log {

// Writes `message` as one line of the plain log.
void Line(std::string_view message);

// Writes `message` as one line of the plain log, then ends the process with
// exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

// The prefix of a line written now: "YYYY/MM/DD HH:MM:SS " in local time
// (the C library's local time, so TZ is honoured).
std::string Timestamp();

namespace internal {
template <typename... Args>
std::string JoinWithSpaces(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << args, first = false), ...);
  return out.str();
}
}  // namespace internal

template <typename... Args>
void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Line(absl::StrFormat(format, args...));
}

template <typename... Args>
void Println(const Args&... args) {
  Line(internal::JoinWithSpaces(args...));
}

template <typename T>
void Print(const T& value) {
  // Text goes straight to the line; only other values need formatting.
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    Line(std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, absl::string_view>) {
    absl::string_view v(value);
    Line(std::string_view(v.data(), v.size()));
  } else {
    Line(internal::JoinWithSpaces(value));
  }
}

template <typename... Args>
[[noreturn]] void Fatalf(const absl::FormatSpec<Args...>& format,
                         const Args&... args) {
  FatalLine(absl::StrFormat(format, args...));
}

template <typename... Args>
[[noreturn]] void Fatalln(const Args&... args) {
  FatalLine(internal::JoinWithSpaces(args...));
}

template <typename T>
[[noreturn]] void Fatal(const T& value) {
  FatalLine(internal::JoinWithSpaces(value));
}

}  // namespace kavo::log

#endif  // KAVO_LOGGER_LOG_H_
