/*
 * Builds the fallback answers of the control service: a call that a derived handler has not
 * overridden lands here by virtual dispatch and leaves with an error status. The unary methods
 * return that status directly and leave the response message untouched. The streaming method has
 * no status to return, so it hands gRPC a reactor that carries the same status and frees itself.
 * Registration connects a handler object to a builder and has to come before the server is built.
 */
#include "pb/kavo_server.h"

#include <string>

namespace kavo::pb {
namespace {

// `method` is joined to the text as given, so "Login" yields "method Login not implemented"; each
// caller passes its own name by hand.
grpc::Status NotImplemented(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      std::string("method ") + method + " not implemented");
}

// A stream that ends at once with a fixed status.
class FinishedWriteReactor
    : public grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse> {
 public:
  // Finishing inside the constructor works because gRPC holds back operations started before the
  // reactor is bound to its call and runs them afterwards. No write comes first, so the client
  // sees an empty stream and then the status.
  explicit FinishedWriteReactor(const grpc::Status& status) { Finish(status); }
  // OnDone is gRPC's last call on a reactor, so the object can delete itself here; it must
  // therefore be created with new.
  void OnDone() override { delete this; }
};

}  // namespace

grpc::Status UnimplementedKavoServer::Login(grpc::ServerContext*,
                                            const pb_kavo_sock::LoginReq*,
                                            pb_kavo_sock::StandardResponse*) {
  return NotImplemented("Login");
}

grpc::Status UnimplementedKavoServer::Logout(grpc::ServerContext*,
                                             const pb_kavo_sock::EmptyReq*,
                                             pb_kavo_sock::StandardResponse*) {
  return NotImplemented("Logout");
}

grpc::Status UnimplementedKavoServer::InitiateLogin(
    grpc::ServerContext*, const pb_kavo_sock::Username*,
    pb_kavo_sock::InitiateLoginResponse*) {
  return NotImplemented("InitiateLogin");
}

grpc::Status UnimplementedKavoServer::LoginValidate(
    grpc::ServerContext*, const pb_kavo_sock::LoginValidateRequest*,
    pb_kavo_sock::LoginResponse*) {
  return NotImplemented("LoginValidate");
}

grpc::Status UnimplementedKavoServer::Register(
    grpc::ServerContext*, const pb_kavo_sock::RegisterReq*,
    pb_kavo_sock::StandardResponse*) {
  return NotImplemented("Register");
}

grpc::Status UnimplementedKavoServer::IsLoggedIn(
    grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
    pb_kavo_sock::IsLoggedInResponse*) {
  return NotImplemented("IsLoggedIn");
}

grpc::Status UnimplementedKavoServer::GetConnectionDetails(
    grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
    pb_kavo_sock::ConnectionDetailsResponse*) {
  return NotImplemented("GetConnectionDetails");
}

grpc::Status UnimplementedKavoServer::Connect(grpc::ServerContext*,
                                              const pb_kavo_sock::EmptyReq*,
                                              pb_kavo_sock::StandardResponse*) {
  return NotImplemented("Connect");
}

grpc::Status UnimplementedKavoServer::Disconnect(
    grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
    pb_kavo_sock::StandardResponse*) {
  return NotImplemented("Disconnect");
}

grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>*
UnimplementedKavoServer::SockUpdates(grpc::CallbackServerContext*,
                                     const pb_kavo_sock::EmptyReq*) {
  return new FinishedWriteReactor(NotImplemented("SockUpdates"));
}

grpc::Status UnimplementedKavoServer::ConnectionUpdate(
    grpc::ServerContext*, const pb_kavo_sock::ConnectionStatus*,
    pb_kavo_sock::EmptyResponse*) {
  return NotImplemented("ConnectionUpdate");
}

void RegisterKavoServer(grpc::ServerBuilder& builder, KavoServer* impl) {
  // The builder keeps the bare pointer and takes no ownership.
  builder.RegisterService(impl);
}

}  // namespace kavo::pb
