#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/listen.h"

namespace kavo::platform {

namespace {

// Binds and listens on host:port. Returns the descriptor, or -1 with the
// reason in *error ("listen tcp <host>:<port>: <operation>: <reason>").
int OpenListeningSocket(const std::string& host, const std::string& port,
                        int backlog, std::string* error) {
  const std::string prefix = "listen tcp " + host + ":" + port + ": ";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    *error = prefix + "lookup: " + ::gai_strerror(rc);
    return -1;
  }
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC,
                    found->ai_protocol);
  if (fd < 0) {
    *error = prefix + "socket: " + std::strerror(errno);
  } else {
    // The same option the RPC framework sets, so that the probe and the real
    // bind agree about a port in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      *error = prefix + "bind: " + std::strerror(errno);
    } else if (::listen(fd, backlog) != 0) {
      *error = prefix + "listen: " + std::strerror(errno);
    } else {
      ::freeaddrinfo(found);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return -1;
}

// accept4 failures that say the process or the system is short of
// descriptors or memory: the connection stays queued, so waiting helps.
bool IsShortage(int error_number) {
  return error_number == EMFILE || error_number == ENFILE ||
         error_number == ENOBUFS || error_number == ENOMEM;
}

// accept4 failures that concern one connection only (Linux passes pending
// network errors of the new connection on to accept4).
bool IsConnectionError(int error_number) {
  switch (error_number) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

constexpr int kFirstPauseMs = 10;
constexpr int kLongestPauseMs = 500;

}  // namespace

std::string ProbeListen(const std::string& host, const std::string& port) {
  std::string error;
  int fd = OpenListeningSocket(host, port, 1, &error);
  if (fd >= 0) ::close(fd);
  return error;
}

std::unique_ptr<Listener> Listener::Open(const std::string& host,
                                         const std::string& port,
                                         int max_descriptor,
                                         std::string* error) {
  int fd = OpenListeningSocket(host, port, SOMAXCONN, error);
  if (fd < 0) return nullptr;
  // Accept waits in poll and then takes the connection without blocking:
  // an accept4 that blocks picks its descriptor number when it starts
  // waiting, which would judge the cap by a moment long past.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return std::unique_ptr<Listener>(
      new Listener(fd, ntohs(bound.sin_port), max_descriptor));
}

Listener::~Listener() { ::close(fd_); }

int Listener::Accept() {
  int pause_ms = kFirstPauseMs;
  while (!stopped_.load()) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
    if (stopped_.load()) break;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      pause_ms = kFirstPauseMs;
      if (fd >= max_descriptor_) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    int error_number = errno;
    if (IsShortage(error_number)) {
      Pause(pause_ms);
      pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
    } else if (!IsConnectionError(error_number)) {
      // EBADF, EINVAL (after Stop's shutdown), ENOTSOCK: the socket itself
      // is gone.
      return -1;
    }
  }
  return -1;
}

void Listener::Stop() {
  stopped_.store(true);
  // Wakes a poll that waits in another thread (the socket reports a hang-up)
  // and makes accept4 fail with EINVAL. The descriptor stays open until the
  // destructor, so its number cannot be reused under a running Accept.
  ::shutdown(fd_, SHUT_RDWR);
}

void Listener::Pause(int pause_ms) {
  constexpr int kSliceMs = 10;
  for (int slept = 0; slept < pause_ms && !stopped_.load(); slept += kSliceMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
}

}  // namespace kavo::platform
