// The account methods. Passwords, one-time codes and tokens are never logged.
#include "logger/log.h"
#include "rpc/kavo_server.h"

namespace kavo::rpc {
namespace {

void SetOutcome(pb_kavo_sock::StandardResponse* res, bool ok,
                const char* success_msg, const char* failure_msg) {
  res->set_success(ok);
  res->set_msg(ok ? success_msg : failure_msg);
}

}  // namespace

grpc::Status KavoServer::InitiateLogin(
    grpc::ServerContext*, const pb_kavo_sock::Username* req,
    pb_kavo_sock::InitiateLoginResponse* res) {
  log::Print("rpc::InitiateLogin() called\n");
  log::Printf("Username: %s \n", req->mobile());
  auto [token, ok] = svc_->InitiateLogin(req->mobile());
  res->set_success(ok);
  if (ok) {
    res->set_msg("Initiate Login suucessful");
    res->set_initiate_login_jwt(token);
  } else {
    res->set_msg("Initiate Login failed");
  }
  return grpc::Status::OK;
}

grpc::Status KavoServer::LoginValidate(
    grpc::ServerContext*, const pb_kavo_sock::LoginValidateRequest* req,
    pb_kavo_sock::LoginResponse* res) {
  log::Print("rpc::LoginValidate() called\n");
  // The user record is not passed on to the UI.
  bool ok = svc_->LoginValidate(req->initiate_login_jwt(), req->otp()).second;
  res->set_success(ok);
  res->set_msg(ok ? "Login suucessful" : "Login failed");
  return grpc::Status::OK;
}

grpc::Status KavoServer::Login(grpc::ServerContext*,
                               const pb_kavo_sock::LoginReq* req,
                               pb_kavo_sock::StandardResponse* res) {
  log::Print("rpc::Login() called\n");
  log::Printf("Username: %s \n", req->username());
  SetOutcome(res, svc_->Login(req->username(), req->password()),
             "Login suucessful", "Login failed");
  return grpc::Status::OK;
}

grpc::Status KavoServer::Logout(grpc::ServerContext*,
                                const pb_kavo_sock::EmptyReq*,
                                pb_kavo_sock::StandardResponse* res) {
  log::Print("rpc::Logout() called\n");
  SetOutcome(res, svc_->Logout(), "Logout suucessful", "Logout failed");
  return grpc::Status::OK;
}

grpc::Status KavoServer::Register(grpc::ServerContext*,
                                  const pb_kavo_sock::RegisterReq* req,
                                  pb_kavo_sock::StandardResponse* res) {
  log::Print("rpc::Register() called\n");
  log::Printf("Username: %s \n", req->email());
  models::Register r{.FName = req->fname(),
                     .LName = req->lname(),
                     .Email = req->email(),
                     .Mobile = req->mobile(),
                     .Password = req->password()};
  SetOutcome(res, svc_->Register(r).ok(), "Registration suucessful",
             "Registration failed");
  return grpc::Status::OK;
}

grpc::Status KavoServer::IsLoggedIn(grpc::ServerContext*,
                                    const pb_kavo_sock::EmptyReq*,
                                    pb_kavo_sock::IsLoggedInResponse* res) {
  log::Print("rpc::IsLoggedIn called\n");
  res->set_isloggedin(svc_->IsLoggedIn());
  return grpc::Status::OK;
}

}  // namespace kavo::rpc
