#include <cstdlib>
#include <string>

#include "rpc/caller_check.h"

namespace kavo::rpc {

CallerLookup SystemCallerLookup(const std::string& port) {
  const platform::TcpEndpoint server{
      .address = 0x7f000001,
      .port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10))};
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
