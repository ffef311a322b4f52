// The connection to the remote API and the client over it.
#ifndef KAVO_SVC_REMOTE_H_
#define KAVO_SVC_REMOTE_H_

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "absl/status/statusor.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "svc/mutex.h"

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
};

// The remote client over one connection. Every call made through it carries
// the connection's token as the metadata "jwt", has no deadline and no
// options of its own. Safe for concurrent use.
class APIClient {
 public:
  APIClient(std::shared_ptr<APIConn> cc, Auth auth);

  // Calls `method` of the generated client with a fresh call context. After
  // Close, and for a call that Close cut short, the result is CANCELLED with
  // kClosingText.
  template <typename Request, typename Reply>
  grpc::Status Call(grpc::Status (KavoClient::*method)(grpc::ClientContext*,
                                                       const Request&, Reply*),
                    const Request& request, Reply* reply) {
    grpc::ClientContext context;
    for (const auto& [key, value] : auth_.GetRequestMetadata()) {
      context.AddMetadata(key, value);
    }
    if (!Begin(&context)) return Closing();
    grpc::Status status = (stub_.get()->*method)(&context, request, reply);
    return End(&context) ? status : Closing();
  }

  // Closes the connection for this client: calls in flight are cancelled and
  // later calls fail at once, so that no call made with the old token
  // completes after a sign-in or sign-out replaced it.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

  static constexpr char kClosingText[] = "the client connection is closing";

 private:
  // Registers a call; false when the client is closed.
  bool Begin(grpc::ClientContext* context) ABSL_LOCKS_EXCLUDED(mu_);
  // Unregisters a call; false when Close ran while it was in flight.
  bool End(grpc::ClientContext* context) ABSL_LOCKS_EXCLUDED(mu_);
  static grpc::Status Closing() {
    return grpc::Status(grpc::StatusCode::CANCELLED, kClosingText);
  }

  std::unique_ptr<KavoClient> stub_;
  const Auth auth_;

  Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> in_flight_ ABSL_GUARDED_BY(mu_);
};

// The text of a failed call: "rpc error: code = <Name> desc = <message>".
std::string RPCErrorText(const grpc::Status& status);

// A failed call as a status: its code, and RPCErrorText as its text.
absl::Status RPCError(const grpc::Status& status);

// The channel credentials for the remote API. `tls` empty: plaintext; "1":
// TLS trusting the system's store; anything else: TLS trusting only the CA
// certificates in the file it names.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> APICredentials(
    const std::string& tls);

}  // namespace kavo::svc

#endif  // KAVO_SVC_REMOTE_H_
