#include <cstdlib>
#include <string>

#include "platform/elevation.h"
#include "rpc/caller_check.h"

namespace kavo::rpc {

namespace {

// A caller whose account is not known, with why, for the log; never served.
Caller UnknownCaller(const std::string& why) {
  Caller caller;
  caller.account = "an unknown account (" + why + ")";
  return caller;
}

// Why a client end was not found in a table.
std::string NotFound(const platform::TcpEndpoint& client,
                     const std::string& error) {
  return platform::ToString(client) + ", " +
         (error.empty() ? "no longer connected" : error);
}

// Under Wine every Windows program has the same SID and no connection has an
// owning process; the accounts that differ are the host's. So there the
// check is the POSIX one, by the host kernel's own tables: the client's
// socket must be the host account's of this process (the owner of the
// service's own end of the connection), or root's.
CallerLookup WineHostCallerLookup(const platform::TcpEndpoint& server) {
  return [server](const std::string& peer) {
    std::optional<platform::TcpEndpoint> client = ParsePeer(peer);
    if (!client.has_value()) return UnknownCaller("peer " + peer);
    platform::SocketOwner owner =
        platform::FindTcpSocketOwnerOnWineHost(*client, server);
    if (!owner.found) return UnknownCaller(NotFound(*client, owner.error));
    platform::SocketOwner own =
        platform::FindTcpSocketOwnerOnWineHost(server, *client);
    if (!own.found) {
      return UnknownCaller("this service's end: " +
                           NotFound(server, own.error));
    }
    Caller caller;
    caller.account = "uid " + std::to_string(owner.uid);
    caller.inode = owner.inode;
    caller.served = IsServedUid(owner.uid, own.uid);
    return caller;
  };
}

}  // namespace

CallerLookup SystemCallerLookup(const std::string& port) {
  const platform::TcpEndpoint server{
      .address = 0x7f000001,
      .port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10))};
  if (platform::RunsUnderWine()) return WineHostCallerLookup(server);
  // The service's own user, read once: a token's user never changes.
  const platform::ProcessUser service = platform::CurrentProcessUserSid();
  return [server, service](const std::string& peer) {
    if (!service.error.empty()) {
      return UnknownCaller("this service's user: " + service.error);
    }
    std::optional<platform::TcpEndpoint> client = ParsePeer(peer);
    if (!client.has_value()) return UnknownCaller("peer " + peer);
    platform::TcpProcessOwner owner =
        platform::FindTcpProcessOwner(*client, server);
    if (!owner.found) return UnknownCaller(NotFound(*client, owner.error));
    Caller caller;
    caller.pid = static_cast<long>(owner.pid);
    platform::ProcessUser user = platform::ProcessUserSid(owner.pid);
    if (!user.error.empty()) {
      caller.account = "an unknown account (" + user.error + ")";
      return caller;
    }
    caller.account = "SID " + user.sid;
    caller.served = IsServedSid(user.sid, service.sid);
    return caller;
  };
}

}  // namespace kavo::rpc
