#include "logger/write.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

namespace kavo::logger::internal {
namespace {

// Made on first use and never destroyed, so it works in static
// constructors and destructors. (A constinit std::mutex would do on POSIX,
// but mingw-w64's std::mutex has no constant initialiser.) std::mutex rather
// than absl::Mutex: the system's abseil is built without the thread
// sanitizer's annotations.
std::mutex& WriteMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

}  // namespace

int WriteWhole(int fd, std::string_view data) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace kavo::logger::internal
