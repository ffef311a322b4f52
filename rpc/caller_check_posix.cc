#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rpc/caller_check.h"

namespace kavo::rpc {

namespace {

// One end of the accepted socket `fd` as the kernel reports it; false with
// the reason in *error when it cannot be read or is not IPv4.
bool EndOf(int fd, bool peer, platform::TcpEndpoint* end, std::string* error) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  int rc = peer ? ::getpeername(fd, raw, &length)
                : ::getsockname(fd, raw, &length);
  if (rc != 0) {
    *error = std::string(peer ? "getpeername: " : "getsockname: ") +
             std::strerror(errno);
    return false;
  }
  if (address.ss_family != AF_INET) {
    *error = "not an IPv4 connection";
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  end->address = ntohl(in->sin_addr.s_addr);
  end->port = ntohs(in->sin_port);
  return true;
}

}  // namespace

Caller CheckAcceptedConnection(int fd) {
  Caller caller;
  platform::TcpEndpoint client, server;
  std::string error;
  if (!EndOf(fd, /*peer=*/true, &client, &error) ||
      !EndOf(fd, /*peer=*/false, &server, &error)) {
    caller.account = "an unknown account (" + error + ")";
    return caller;
  }
  // The client's socket: its local end is our peer, its remote end is us.
  platform::SocketOwner owner = platform::FindTcpSocketOwner(client, server);
  if (!owner.found) {
    caller.account =
        "an unknown account (" + platform::ToString(client) + ", " +
        (owner.error.empty() ? "no longer connected" : owner.error) + ")";
    return caller;
  }
  caller.account = "uid " + std::to_string(owner.uid);
  caller.inode = owner.inode;
  caller.served = IsServedUid(owner.uid, static_cast<uint32_t>(::geteuid()));
  return caller;
}

CallerLookup SystemCallerLookup(const std::string& /*port*/) {
  // The listener checks each connection as it accepts it.
  return nullptr;
}

}  // namespace kavo::rpc
