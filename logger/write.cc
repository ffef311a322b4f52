#include "logger/write.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

namespace kavo::logger::internal {
namespace {

// Constant-initialised, so it works in static constructors and destructors.
// std::mutex rather than absl::Mutex: the system's abseil is built without
// the thread sanitizer's annotations.
constinit std::mutex write_mu;

}  // namespace

int WriteWhole(int fd, std::string_view data) {
  std::lock_guard<std::mutex> lock(write_mu);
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
