#include "logger/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "logger/write.h"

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
