// KavoServer: the handler object behind the local control protocol. It turns
// each call into one operation of the core service and the outcome into a
// reply. No method fails at the RPC level: a failure is a reply whose
// `success` is false.
//
// Holds only a pointer to the core service; safe for concurrent use.
#ifndef KAVO_RPC_KAVO_SERVER_H_
#define KAVO_RPC_KAVO_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "pb/kavo_server.h"
#include "svc/kavo.h"

namespace kavo::rpc {

class KavoServer : public pb::UnimplementedKavoServer {
 public:
  // `svc` must outlive the handler object.
  explicit KavoServer(svc::Service* svc) : svc_(svc) {}

  // Accounts.
  grpc::Status InitiateLogin(grpc::ServerContext*,
                             const pb_kavo_sock::Username* req,
                             pb_kavo_sock::InitiateLoginResponse* res) override;
  grpc::Status LoginValidate(grpc::ServerContext*,
                             const pb_kavo_sock::LoginValidateRequest* req,
                             pb_kavo_sock::LoginResponse* res) override;
  grpc::Status Login(grpc::ServerContext*, const pb_kavo_sock::LoginReq* req,
                     pb_kavo_sock::StandardResponse* res) override;
  grpc::Status Logout(grpc::ServerContext*, const pb_kavo_sock::EmptyReq* req,
                      pb_kavo_sock::StandardResponse* res) override;
  grpc::Status Register(grpc::ServerContext*,
                        const pb_kavo_sock::RegisterReq* req,
                        pb_kavo_sock::StandardResponse* res) override;
  grpc::Status IsLoggedIn(grpc::ServerContext*,
                          const pb_kavo_sock::EmptyReq* req,
                          pb_kavo_sock::IsLoggedInResponse* res) override;

  // Connection.
  grpc::Status Connect(grpc::ServerContext*, const pb_kavo_sock::EmptyReq* req,
                       pb_kavo_sock::StandardResponse* res) override;
  grpc::Status Disconnect(grpc::ServerContext*,
                          const pb_kavo_sock::EmptyReq* req,
                          pb_kavo_sock::StandardResponse* res) override;
  grpc::Status GetConnectionDetails(
      grpc::ServerContext*, const pb_kavo_sock::EmptyReq* req,
      pb_kavo_sock::ConnectionDetailsResponse* res) override;
  grpc::Status ConnectionUpdate(grpc::ServerContext*,
                                const pb_kavo_sock::ConnectionStatus* req,
                                pb_kavo_sock::EmptyResponse* res) override;

  // Status events: each open stream takes events from the core service's
  // channel one at a time and sends each as one message. A stream whose
  // call ends leaves the channel's queue at once and takes no further event.
  grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>* SockUpdates(
      grpc::CallbackServerContext* context,
      const pb_kavo_sock::EmptyReq* req) override;

  // The longest a status stream's write may stay incomplete before its call
  // is cancelled (the event then goes to the next stream); zero restores the
  // default of a few seconds (sock_updates.cc says why). Applies to streams
  // opened afterwards.
  void SetStatusWriteBoundForTest(std::chrono::milliseconds bound) {
    status_write_bound_ms_.store(bound.count());
  }

 private:
  svc::Service* const svc_;
  std::atomic<int64_t> status_write_bound_ms_{0};
};

}  // namespace kavo::rpc

#endif  // KAVO_RPC_KAVO_SERVER_H_
