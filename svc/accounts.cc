// Account operations: register, the two ways of signing in, signing out, and
// whether a user is signed in. Passwords, one-time codes and tokens are never
// logged.
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "logger/log.h"
#include "svc/kavo.h"

namespace kavo::svc {
namespace {

// The log lines of one remote account operation.
struct OpLines {
  const char* entry;
  const char* communication;  // followed by the call's error text
  const char* success;
  const char* refusal;  // followed by the first reason the API gave
};

constexpr OpLines kRegisterLines{
    "svc::Register()", "svc::Register() - Error communicating with API RPC - ",
    "Registration successful!", "svc::Register() - Error from API RPC - "};
constexpr OpLines kInitiateLoginLines{
    "svc::InitiateLogin()",
    "svc::InitiateLogin() - Error communicating with API RPC - ",
    "InitiateLogin successful!",
    "svc::InitiateLogin() - Error from API RPC - "};
constexpr OpLines kLoginValidateLines{
    "svc::LoginValidate()",
    "svc::LoginValidate() - Error communicating with API RPC - ",
    "LoginValidate successful!",
    "svc::LoginValidate() - Error from API RPC - "};
constexpr OpLines kLoginLines{
    "svc::Login()", "svc::Login() - Error communicating with API RPC - ",
    "Authentication successful!", "svc::Login() - Error from API RPC - "};

// The text of a refusal that gave no reason.
constexpr char kNoReason[] = "the API refused the request without a reason";

// Makes one remote call with the outline shared by the account operations:
// entry line, call, communication line on failure, refusal line on a reply
// whose `success` is false. Returns OK only when the reply says success; the
// error's text is the call's error text or the remote API's first reason.
template <typename Request, typename Reply>
absl::Status CallRemote(const OpLines& lines, APIClient& client,
                        grpc::Status (KavoClient::*method)(grpc::ClientContext*,
                                                           const Request&,
                                                           Reply*),
                        const Request& request, Reply* reply) {
  log::Print(lines.entry);
  grpc::Status status = client.Call(method, request, reply);
  if (!status.ok()) {
    absl::Status error = RPCError(status);
    log::Print(absl::StrCat(lines.communication, error.message()));
    return error;
  }
  if (reply->success()) return absl::OkStatus();
  if (reply->errors().empty()) {
    log::Print(absl::StrCat(lines.refusal, kNoReason));
    return absl::FailedPreconditionError(kNoReason);
  }
  log::Print(absl::StrCat(lines.refusal, reply->errors(0)));
  return absl::FailedPreconditionError(reply->errors(0));
}

}  // namespace

absl::Status Service::Register(const models::Register& r) {
  ::pb::RegisterReq request;
  request.set_fname(r.FName);
  request.set_lname(r.LName);
  request.set_email(r.Email);
  request.set_mobile(r.Mobile);
  request.set_password(r.Password);
  ::pb::StandardResponse reply;
  absl::Status status = CallRemote(kRegisterLines, *client(),
                                   &KavoClient::Register, request, &reply);
  if (status.ok()) log::Print(kRegisterLines.success);
  return status;
}

std::pair<std::string, bool> Service::InitiateLogin(const std::string& mobile) {
  ::pb::Username request;
  request.set_mobile(mobile);
  ::pb::InitiateLoginResponse reply;
  if (!CallRemote(kInitiateLoginLines, *client(), &KavoClient::InitiateLogin,
                  request, &reply)
           .ok()) {
    return {"", false};
  }
  log::Print(kInitiateLoginLines.success);
  return {reply.initiate_login_jwt(), true};
}

std::pair<models::User, bool> Service::LoginValidate(
    const std::string& initiate_login_jwt, const std::string& otp) {
  ::pb::LoginValidateRequest request;
  request.set_otp(otp);
  request.set_app_version("0.0.1");
  request.set_platform("MacOS");
  request.set_initiate_login_jwt(initiate_login_jwt);
  ::pb::LoginResponse reply;
  if (!CallRemote(kLoginValidateLines, *client(), &KavoClient::LoginValidate,
                  request, &reply)
           .ok()) {
    return {models::User{}, false};
  }
  if (!reply.has_user()) {
    log::Print("svc::LoginValidate() - the API's reply carries no user");
    return {models::User{}, false};
  }
  models::User user{.FName = reply.user().fname(),
                    .LName = reply.user().lname(),
                    .Email = reply.user().email(),
                    .Mobile = reply.user().mobile(),
                    .Password = ""};
  // A failed write is not reported: the reconnect then carries whatever the
  // store holds.
  (void)db_->Set(kTokenKey, reply.jwt());
  reconectAPIRPCConn();
  log::Print(kLoginValidateLines.success);
  return {std::move(user), true};
}

bool Service::Login(const std::string& username, const std::string& password) {
  ::pb::LoginReq request;
  request.set_username(username);
  request.set_password(password);
  ::pb::LoginResponse reply;
  if (!CallRemote(kLoginLines, *client(), &KavoClient::Login, request, &reply)
           .ok()) {
    return false;
  }
  (void)db_->Set(kTokenKey, reply.jwt());
  reconectAPIRPCConn();
  log::Print(kLoginLines.success);
  return true;
}

bool Service::Logout() {
  log::Print("svc::Logout()");
  (void)db_->Del(kTokenKey);
  reconectAPIRPCConn();
  return true;
}

bool Service::IsLoggedIn() {
  log::Print("svc::IsLoggedIn()");
  absl::StatusOr<std::string> token = db_->Get(kTokenKey);
  if (!token.ok()) {
    log::Print(token.status().message());
    log::Print("svc::IsLoggedIn() is not logged in");
    return false;
  }
  log::Print("svc::IsLoggedIn() is logged in");
  return true;
}

}  // namespace kavo::svc
