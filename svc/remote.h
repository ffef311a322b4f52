// The connection to the remote API and the client over it.
#ifndef KAVO_SVC_REMOTE_H_
#define KAVO_SVC_REMOTE_H_

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"

namespace kavo::svc {

// The generated client interface of the remote API.
using KavoClient = ::pb::Kavo::StubInterface;

// A connection to the remote API.
using APIConn = grpc::Channel;

// The per-call credentials of one connection: the session token it was
// dialled with (empty when none was stored). Immutable once made.
struct Auth {
  std::string AccessToken;

  // The metadata added to every call: exactly {"jwt": AccessToken}.
  std::map<std::string, std::string> GetRequestMetadata() const {
    return {{"jwt", AccessToken}};
  }
  // The token is sent over a connection without transport security too.
  static constexpr bool RequireTransportSecurity() { return false; }
};

// The remote client over one connection. Every call made through it carries
// the connection's token as the metadata "jwt", has no deadline and no
// options of its own. Safe for concurrent use.
class APIClient {
 public:
  APIClient(std::shared_ptr<APIConn> cc, Auth auth);

  // Calls `method` of the generated client with a fresh call context.
  template <typename Request, typename Reply>
  grpc::Status Call(grpc::Status (KavoClient::*method)(grpc::ClientContext*,
                                                       const Request&, Reply*),
                    const Request& request, Reply* reply) const {
    grpc::ClientContext context;
    for (const auto& [key, value] : auth_.GetRequestMetadata()) {
      context.AddMetadata(key, value);
    }
    return (stub_.get()->*method)(&context, request, reply);
  }

  const Auth& auth() const { return auth_; }

 private:
  std::unique_ptr<KavoClient> stub_;
  const Auth auth_;
};

// The text of a failed call: "rpc error: code = <Name> desc = <message>".
std::string RPCErrorText(const grpc::Status& status);

// The channel credentials for the remote API. `tls` empty: plaintext; "1":
// TLS trusting the system's store; anything else: TLS trusting only the CA
// certificates in the file it names.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> APICredentials(
    const std::string& tls);

}  // namespace kavo::svc

#endif  // KAVO_SVC_REMOTE_H_
