// Server-side glue of the local control protocol (service pb_kavo_sock.Kavo).
//
// The ten unary methods run on the framework's synchronous thread pool; the
// one server-streaming method, SockUpdates, is a callback-API method so that
// an open stream holds no thread while it waits for an event.
#ifndef KAVO_PB_KAVO_SERVER_H_
#define KAVO_PB_KAVO_SERVER_H_

#include <grpcpp/grpcpp.h>

#include "pb/client_sock.grpc.pb.h"

namespace kavo::pb {

// The service interface that a handler object implements.
using KavoServer = pb_kavo_sock::Kavo::WithCallbackMethod_SockUpdates<
    pb_kavo_sock::Kavo::Service>;

// Answers every method with UNIMPLEMENTED and "method <Name> not implemented";
// SockUpdates does so after its request has been read. Handler objects derive
// from it and override what they provide. Holds no state; safe for
// concurrent use.
class UnimplementedKavoServer : public KavoServer {
 public:
  grpc::Status Login(grpc::ServerContext*, const pb_kavo_sock::LoginReq*,
                     pb_kavo_sock::StandardResponse*) override;
  grpc::Status Logout(grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
                      pb_kavo_sock::StandardResponse*) override;
  grpc::Status InitiateLogin(grpc::ServerContext*,
                             const pb_kavo_sock::Username*,
                             pb_kavo_sock::InitiateLoginResponse*) override;
  grpc::Status LoginValidate(grpc::ServerContext*,
                             const pb_kavo_sock::LoginValidateRequest*,
                             pb_kavo_sock::LoginResponse*) override;
  grpc::Status Register(grpc::ServerContext*, const pb_kavo_sock::RegisterReq*,
                        pb_kavo_sock::StandardResponse*) override;
  grpc::Status IsLoggedIn(grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
                          pb_kavo_sock::IsLoggedInResponse*) override;
  grpc::Status GetConnectionDetails(
      grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
      pb_kavo_sock::ConnectionDetailsResponse*) override;
  grpc::Status Connect(grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
                       pb_kavo_sock::StandardResponse*) override;
  grpc::Status Disconnect(grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
                          pb_kavo_sock::StandardResponse*) override;
  grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>* SockUpdates(
      grpc::CallbackServerContext*, const pb_kavo_sock::EmptyReq*) override;
  grpc::Status ConnectionUpdate(grpc::ServerContext*,
                                const pb_kavo_sock::ConnectionStatus*,
                                pb_kavo_sock::EmptyResponse*) override;
};

// Registers `impl` with `builder` as the service pb_kavo_sock.Kavo. `impl`
// must outlive the server.
void RegisterKavoServer(grpc::ServerBuilder& builder, KavoServer* impl);

}  // namespace kavo::pb

#endif  // KAVO_PB_KAVO_SERVER_H_
