#include "logger/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace kavo::log {

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Line(std::string_view message) {
  std::string line = Timestamp();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line keeps concurrent lines whole; a short write (only
  // possible on a pipe that is nearly full or a signal) continues where it
  // stopped.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view message) {
  Line(message);
  std::_Exit(1);
}

}  // namespace kavo::log
