// FakeAPI: a scriptable stand-in for the remote API, served in the test
// process on 127.0.0.1. It records every call (method, request, the "jwt"
// metadata) and answers through per-method handlers that tests replace.
//
// Defaults: every account method succeeds (Login and LoginValidate with a
// user and the session token "session-token-1"); GetConnectProfile seals
// the profile set with SetProfile through a real P-256 key agreement.
//
// Safe for concurrent use.
#ifndef KAVO_TESTS_SUPPORT_FAKE_API_H_
#define KAVO_TESTS_SUPPORT_FAKE_API_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "svc/mutex.h"

namespace kavo::testing {

class FakeAPI final : public ::pb::Kavo::Service {
 public:
  struct Call {
    std::string method;
    std::string request;             // the request, serialized
    std::optional<std::string> jwt;  // absent when no "jwt" metadata came
  };
  using AnyHandler = std::function<grpc::Status(
      const google::protobuf::Message&, google::protobuf::Message*)>;

  FakeAPI();
  ~FakeAPI() override;

  // Serves on 127.0.0.1:`port` (0: any free port), plaintext unless
  // `credentials` are given. Returns the port. Accepts up to 16 KiB of
  // metadata per call, so that the longest token a client may send arrives.
  int Start(int port = 0,
            std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);
  // Stops serving; calls then fail as with an unreachable server.
  void Stop();
  int port() const { return port_; }

  std::vector<Call> Calls() ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<Call> CallsOf(const std::string& method) ABSL_LOCKS_EXCLUDED(mu_);

  // Replaces the handler of `method` ("Login", "GetConnectProfile", ...).
  template <typename Request, typename Reply>
  void On(const std::string& method,
          std::function<grpc::Status(const Request&, Reply*)> handler) {
    SetHandler(method, [handler](const google::protobuf::Message& req,
                                 google::protobuf::Message* reply) {
      return handler(static_cast<const Request&>(req),
                     static_cast<Reply*>(reply));
    });
  }
  void SetHandler(const std::string& method, AnyHandler handler)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Makes calls of `method` get no answer: each is recorded, then waits
  // until its caller gives up on it (deadline, cancellation) or the server
  // stops, and never reaches its handler.
  void Stall(const std::string& method) ABSL_LOCKS_EXCLUDED(mu_);

  // The profile that the default GetConnectProfile handler seals.
  void SetProfile(std::string profile) ABSL_LOCKS_EXCLUDED(mu_);

  grpc::Status Register(grpc::ServerContext*, const ::pb::RegisterReq*,
                        ::pb::StandardResponse*) override;
  grpc::Status InitiateLogin(grpc::ServerContext*, const ::pb::Username*,
                             ::pb::InitiateLoginResponse*) override;
  grpc::Status LoginValidate(grpc::ServerContext*,
                             const ::pb::LoginValidateRequest*,
                             ::pb::LoginResponse*) override;
  grpc::Status Login(grpc::ServerContext*, const ::pb::LoginReq*,
                     ::pb::LoginResponse*) override;
  grpc::Status IsOnPartnerNetwork(grpc::ServerContext*, const ::pb::EmptyReq*,
                                  ::pb::IsOnPartnerNetworkResponse*) override;
  grpc::Status GetConnectProfile(grpc::ServerContext*,
                                 const ::pb::ConnectProfileReq*,
                                 ::pb::ConnectProfileResponse*) override;
  grpc::Status GetNotifications(grpc::ServerContext*, const ::pb::EmptyReq*,
                                ::pb::Notifications*) override;

 private:
  grpc::Status Handle(const std::string& method, grpc::ServerContext* ctx,
                      const google::protobuf::Message& req,
                      google::protobuf::Message* reply)
      ABSL_LOCKS_EXCLUDED(mu_);

  Mutex mu_;
  std::map<std::string, AnyHandler> handlers_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  std::string profile_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> stalled_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> stopping_{false};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// How SealProfile picks the server's key pair.
enum class ServerKey {
  kUsable,    // a pair whose shared X gives a 16, 24 or 32-byte key
  kShortKey,  // a pair whose shared X has a zero top byte (a 31-byte key)
};

// The server's side of the exchange, written apart from the service's code:
// a fresh server key pair, X of the shared point as the minimal big-endian
// AES key, AES-GCM with a random 12-byte nonce and the tag appended. Fills
// `reply`'s server_pub_key (minimal coordinates), encrypted_connect_profile
// and nonce. Fails (INVALID_ARGUMENT) for a client point not on P-256.
grpc::Status SealProfile(const ::pb::PubKey& client, const std::string& profile,
                         ServerKey which, ::pb::ConnectProfileResponse* reply);

}  // namespace kavo::testing

#endif  // KAVO_TESTS_SUPPORT_FAKE_API_H_
