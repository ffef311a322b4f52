#include "logger/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "logger/escape.h"
#include "logger/write.h"
#include "platform/local_time.h"

namespace kavo::log {

namespace {

// Appends `value` as exactly `width` decimal digits.
void AppendDigits(std::string& out, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

// Appends "YYYY/MM/DD HH:MM:SS " for now, in local time. Formatted by hand:
// this runs for every log line, and strftime costs several times more.
void AppendTimestamp(std::string& out) {
  const std::tm t = platform::ToLocalTime(std::time(nullptr)).fields;
  AppendDigits(out, t.tm_year + 1900, 4);
  out.push_back('/');
  AppendDigits(out, t.tm_mon + 1, 2);
  out.push_back('/');
  AppendDigits(out, t.tm_mday, 2);
  out.push_back(' ');
  AppendDigits(out, t.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, t.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, t.tm_sec, 2);
  out.push_back(' ');
}

}  // namespace

std::string Timestamp() {
  std::string out;
  AppendTimestamp(out);
  return out;
}

void Line(std::string_view message) {
  std::string line;
  line.reserve(21 + message.size());
  AppendTimestamp(line);
  // A message may end with its own line break; any other control character
  // is written as an escape, so that every call gives exactly one line
  // whatever text it carries.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  logger::internal::AppendEscaped(line, message,
                                  logger::internal::EscapeStyle::kPlain);
  line.push_back('\n');
  // Lines longer than the pipe's atomic size would be split by the kernel
  // and interleave with other writers; WriteWhole's lock keeps them whole.
  // A failed write has nowhere else to be reported.
  (void)logger::internal::WriteWhole(STDERR_FILENO, line);
}

void FatalLine(std::string_view message) {
  Line(message);
  std::_Exit(1);
}

}  // namespace kavo::log
