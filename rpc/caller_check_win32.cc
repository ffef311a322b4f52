#include <cstdlib>
#include <string>

#include "platform/elevation.h"
#include "rpc/caller_check.h"

namespace kavo::rpc {

namespace {

// Under Wine every Windows program has the same SID and no connection has an
// owning process; the accounts that differ are the host's. So there the
// check is the POSIX one, by the host kernel's own tables: the client's
// socket must be the host account's of this process, or root's.
CallerLookup WineHostCallerLookup(const platform::TcpEndpoint& server) {
  const platform::HostUid service = platform::WineHostUid();
  return [server, service](const std::string& peer) {
    Caller caller;
    if (!service.error.empty()) {
      caller.account = "an unknown account (this service's host uid: " +
                       service.error + ")";
      return caller;
    }
    std::optional<platform::TcpEndpoint> client = ParsePeer(peer);
    if (!client.has_value()) {
      caller.account = "an unknown account (peer " + peer + ")";
      return caller;
    }
    platform::SocketOwner owner =
        platform::FindTcpSocketOwnerOnWineHost(*client, server);
    if (!owner.found) {
      caller.account =
          "an unknown account (" + platform::ToString(*client) + ", " +
          (owner.error.empty() ? "no longer connected" : owner.error) + ")";
      return caller;
    }
    caller.account = "uid " + std::to_string(owner.uid);
    caller.inode = owner.inode;
    caller.served = IsServedUid(owner.uid, service.uid);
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
    Caller caller;
    if (!service.error.empty()) {
      caller.account = "an unknown account (this service's user: " +
                       service.error + ")";
      return caller;
    }
    std::optional<platform::TcpEndpoint> client = ParsePeer(peer);
    if (!client.has_value()) {
      caller.account = "an unknown account (peer " + peer + ")";
      return caller;
    }
    platform::TcpProcessOwner owner =
        platform::FindTcpProcessOwner(*client, server);
    if (!owner.found) {
      caller.account =
          "an unknown account (" + platform::ToString(*client) + ", " +
          (owner.error.empty() ? "no longer connected" : owner.error) + ")";
      return caller;
    }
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
