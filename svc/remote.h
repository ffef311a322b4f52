// The connection to the remote API and the client over it.
#ifndef KAVO_SVC_REMOTE_H_
#define KAVO_SVC_REMOTE_H_

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "svc/mutex.h"

namespace kavo::svc {

// The generated client interface of the remote API.
using KavoClient = ::pb::Kavo::StubInterface;

// A connection to the remote API.
using APIConn = grpc::Channel;

// How long a remote call may take before it fails with DEADLINE_EXCEEDED
// ("rpc error: code = DeadlineExceeded desc = Deadline Exceeded"). A remote
// API that accepts the connection and never answers must not pin a thread
// and leave the UI's call without a reply.
inline constexpr absl::Duration kRemoteCallDeadline = absl::Seconds(30);

// The deadline that new remote clients use: kRemoteCallDeadline, unless the
// environment variable KAVO_TEST_ONLY_REMOTE_DEADLINE_MS holds a positive
// number of milliseconds (for tests of a stalled API). Read once.
absl::Duration DefaultRemoteCallDeadline();

// The longest session token (and initiate-login token) the service accepts
// from the remote API, in bytes. The token is sent as call metadata; a
// server that takes less (a default gRPC server takes 8 KiB of metadata per
// call in all) fails such calls with RESOURCE_EXHAUSTED, which is an answer,
// not a fault.
inline constexpr std::size_t kMaxTokenSize = 8 * 1024;

// The largest reply the remote client accepts. A connect profile is a few
// KiB; everything else is smaller still.
inline constexpr int kMaxReplySize = 1 << 20;

// The longest error text taken from the remote API (a reply's reason or a
// call's status message) into a log line or a reply to the UI.
inline constexpr std::size_t kMaxErrorTextSize = 1024;

// OK when `token` can be sent as a metadata value: at most kMaxTokenSize
// bytes, each visible ASCII (0x21-0x7E). The empty token is valid (it is what
// a signed-out connection sends). Space is refused too: no token the API
// issues has one, and a value that starts or ends with one does not survive
// HTTP/2 intact. The error's text names the fault, never the token itself.
absl::Status CheckToken(std::string_view token);

// `text` made safe to log and pass on: control characters (CR, LF, NUL, ...)
// become spaces, so that it stays one log line, and it is cut to
// kMaxErrorTextSize bytes at a UTF-8 character boundary, marked by "...".
std::string BoundedText(std::string_view text);

// The per-call credentials of one remote client: the session token it was
// made with (empty when none was stored). Immutable once made.
struct Auth {
  std::string AccessToken;

  // The metadata added to every call: exactly {"jwt": AccessToken}.
  std::map<std::string, std::string> GetRequestMetadata() const {
    return {{"jwt", AccessToken}};
  }
};

// The remote client of one session token, over the service's channel to the
// remote API. Every call made through it carries its token as the metadata
// "jwt" and fails after `deadline`.
// Safe for concurrent use.
class APIClient {
 public:
  // An `auth` whose token fails CheckToken is never sent: every call then
  // fails at once with UNAUTHENTICATED instead of reaching the framework,
  // which aborts the process on metadata it cannot send.
  APIClient(std::shared_ptr<APIConn> cc, Auth auth,
            absl::Duration deadline = kRemoteCallDeadline);

  // Calls `method` of the generated client with a fresh call context. After
  // Close, and for a call that Close cut short, the result is CANCELLED with
  // kClosingText.
  template <typename Request, typename Reply>
  grpc::Status Call(grpc::Status (KavoClient::*method)(grpc::ClientContext*,
                                                       const Request&, Reply*),
                    const Request& request, Reply* reply) {
    if (!token_ok_) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                          kUnusableTokenText);
    }
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(absl::Now() + deadline_));
    for (const auto& [key, value] : auth_.GetRequestMetadata()) {
      context.AddMetadata(key, value);
    }
    if (!Begin(&context)) return Closing();
    grpc::Status status = (stub_.get()->*method)(&context, request, reply);
    return End(&context) ? status : Closing();
  }

  // Closes this client (the channel stays open for the next one): its calls
  // in flight are cancelled and later calls fail at once, so that no call
  // made with the old token completes after a sign-in or sign-out replaced
  // it.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

  static constexpr char kClosingText[] = "the client connection is closing";
  static constexpr char kUnusableTokenText[] =
      "the session token cannot be sent as call metadata";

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
  const bool token_ok_;
  const absl::Duration deadline_;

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
