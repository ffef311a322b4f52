#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/listen.h"

namespace kavo::platform {

std::string ProbeListen(const std::string& host, const std::string& port) {
  const std::string prefix = "listen tcp " + host + ":" + port + ": ";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return prefix + "lookup: " + ::gai_strerror(rc);
  }
  std::string error;
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC,
                    found->ai_protocol);
  if (fd < 0) {
    error = prefix + "socket: " + std::strerror(errno);
  } else {
    // The same option the RPC framework sets, so that the probe and the real
    // bind agree about a port in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      error = prefix + "bind: " + std::strerror(errno);
    } else if (::listen(fd, 1) != 0) {
      error = prefix + "listen: " + std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return error;
}

}  // namespace kavo::platform
