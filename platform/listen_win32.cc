#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise pull in the old API.
#include <windows.h>

#include "platform/listen.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

// Winsock must be started in every process that uses it; each start is
// paired with a cleanup, so the probe keeps no state behind.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    error_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() {
    if (error_ == 0) ::WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  int error() const { return error_; }

 private:
  int error_;
};

}  // namespace

std::string ProbeListen(const std::string& host, const std::string& port) {
  const std::string prefix = "listen tcp " + host + ":" + port + ": ";
  WinsockSession winsock;
  if (winsock.error() != 0) {
    return WindowsError(prefix + "startup", winsock.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return WindowsError(prefix + "lookup", rc);
  }
  std::string error;
  SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s == INVALID_SOCKET) {
    error = WindowsError(prefix + "socket", ::WSAGetLastError());
  } else {
    // No SO_REUSEADDR here: on Windows it lets a socket bind a port that
    // another one is listening on, which would make the probe pass wrongly,
    // and a port in TIME_WAIT does not block a new listener there anyway.
    if (::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
      error = WindowsError(prefix + "bind", ::WSAGetLastError());
    } else if (::listen(s, 1) != 0) {
      error = WindowsError(prefix + "listen", ::WSAGetLastError());
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(found);
  return error;
}

}  // namespace kavo::platform
