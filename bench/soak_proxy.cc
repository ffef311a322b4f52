#include "bench/soak_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bench/support.h"

namespace kavo::bench {
namespace {

// Bytes buffered per direction before the proxy stops reading the sender.
constexpr size_t kMaxPending = 1 << 20;

sockaddr_in Loopback(int port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

void NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Conn {
  int down = -1;  // the service's side
  int up = -1;    // the API's side; -1 for a connection accepted in a stall
  std::string to_up, to_down;
  bool stalled = false;
};

void Close(Conn& c) {
  if (c.down >= 0) close(c.down);
  if (c.up >= 0) close(c.up);
  c.down = c.up = -1;
}

// Reads what `from` has into `buf`; false when it closed or failed.
bool Pull(int from, std::string& buf) {
  char chunk[65536];
  ssize_t n = read(from, chunk, sizeof chunk);
  if (n > 0) {
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what it can of `buf` to `to`; false when that failed.
bool Push(int to, std::string& buf) {
  ssize_t n = send(to, buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n > 0) {
    buf.erase(0, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

}  // namespace

Proxy::Proxy(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("proxy: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  NonBlocking(listen_fd_);
  thread_ = std::thread([this] { Loop(); });
}

Proxy::~Proxy() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void Proxy::Loop() {
  std::vector<Conn> conns;
  bool was_stalled = false;
  // Bounded in time by the owner's lifetime; each round waits at most 50 ms.
  while (!stop_) {
    const bool stalled = stalled_;
    if (stalled != was_stalled) {
      if (stalled) {
        for (Conn& c : conns) c.stalled = true;
      } else {
        for (Conn& c : conns) {
          if (c.stalled) Close(c);
        }
      }
      was_stalled = stalled;
    }
    std::erase_if(conns, [](const Conn& c) { return c.down < 0; });

    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
    std::vector<size_t> owner = {0};
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.stalled) continue;
      short down = (c.to_up.size() < kMaxPending ? POLLIN : 0) |
                   (c.to_down.empty() ? 0 : POLLOUT);
      short up = (c.to_down.size() < kMaxPending ? POLLIN : 0) |
                 (c.to_up.empty() ? 0 : POLLOUT);
      fds.push_back({c.down, down, 0});
      owner.push_back(i);
      fds.push_back({c.up, up, 0});
      owner.push_back(i);
    }
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;

    for (size_t k = 1; k < fds.size(); ++k) {
      Conn& c = conns[owner[k]];
      if (c.down < 0 || fds[k].revents == 0) continue;
      const bool is_down = fds[k].fd == c.down;
      std::string& in = is_down ? c.to_up : c.to_down;
      std::string& out = is_down ? c.to_down : c.to_up;
      bool ok = true;
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
        ok = Pull(fds[k].fd, in);
      if (ok && (fds[k].revents & POLLOUT)) ok = Push(fds[k].fd, out);
      if (!ok) Close(c);
    }

    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < 64; ++i) {
        int down = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (down < 0) break;
        Conn c;
        c.down = down;
        if (stalled) {
          c.stalled = true;  // accepted, never answered
        } else {
          c.up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr = Loopback(upstream_port_);
          if (c.up < 0 || connect(c.up, reinterpret_cast<sockaddr*>(&addr),
                                  sizeof addr) != 0) {
            Close(c);  // the API is down: the service sees the close
            continue;
          }
          NonBlocking(c.up);
        }
        NonBlocking(c.down);
        conns.push_back(std::move(c));
      }
    }
  }
  for (Conn& c : conns) Close(c);
}

}  // namespace kavo::bench
