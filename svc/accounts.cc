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
  std::string reason = BoundedText(reply->errors(0));
  log::Print(absl::StrCat(lines.refusal, reason));
  return absl::FailedPreconditionError(reason);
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
  // The UI sends it back in LoginValidate: it is held to the same rule as a
  // session token.
  if (absl::Status usable = CheckToken(reply.initiate_login_jwt());
      !usable.ok()) {
    log::Printf(
        "svc::InitiateLogin() - the API's initiate-login token is unusable - "
        "%s",
        usable.message());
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
  auto [api, generation] = signInStart();
  if (!CallRemote(kLoginValidateLines, *api, &KavoClient::LoginValidate,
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
  if (!keepSession(kLoginValidateLines.entry, generation, reply.jwt()).ok()) {
    return {models::User{}, false};
  }
  log::Print(kLoginValidateLines.success);
  return {std::move(user), true};
}

bool Service::Login(const std::string& username, const std::string& password) {
  ::pb::LoginReq request;
  request.set_username(username);
  request.set_password(password);
  ::pb::LoginResponse reply;
  auto [api, generation] = signInStart();
  if (!CallRemote(kLoginLines, *api, &KavoClient::Login, request, &reply)
           .ok()) {
    return false;
  }
  if (!keepSession(kLoginLines.entry, generation, reply.jwt()).ok()) {
    return false;
  }
  log::Print(kLoginLines.success);
  return true;
}

std::pair<std::shared_ptr<APIClient>, uint64_t> Service::signInStart() {
  MutexLock lock(&mu_);
  return {getAPIRPCClient(), session_generation_};
}

absl::Status Service::keepSession(const char* op, uint64_t generation,
                                  const std::string& token) {
  if (absl::Status usable = CheckToken(token); !usable.ok()) {
    log::Printf("%s - the API's session token is unusable - %s", op,
                usable.message());
    return usable;
  }
  if (sign_in_hook_) sign_in_hook_();
  absl::Status stored;
  {
    // The generation test, the write and the reconnect are one step under
    // the lock, and Logout's delete and reconnect are another: a sign-out
    // either comes wholly after this step and removes the token, or came
    // before it and this sign-in keeps nothing. The store write is a local
    // commit, not a remote call; the reconnect reads the store under the
    // same hold anyway.
    MutexLock lock(&mu_);
    if (session_generation_ != generation) {
      stored = absl::AbortedError("signed out while the sign-in was under way");
    } else {
      stored = db_->Set(kTokenKey, token);
      if (stored.ok()) reconnectLocked();
    }
  }
  if (stored.code() == absl::StatusCode::kAborted) {
    log::Printf("%s - %s", op, stored.message());
  } else if (!stored.ok()) {
    log::Printf("%s - Error storing the session token - %s", op,
                stored.message());
  }
  return stored;
}

bool Service::Logout() {
  log::Print("svc::Logout()");
  absl::Status deleted;
  {
    MutexLock lock(&mu_);
    // Sign-ins under way from here on keep nothing (see keepSession).
    ++session_generation_;
    deleted = db_->Del(kTokenKey);
    // Reconnects even when the delete failed: calls in flight on the old
    // connection end either way.
    reconnectLocked();
  }
  if (!deleted.ok()) {
    log::Printf("svc::Logout() - Error deleting the session token - %s",
                deleted.message());
    return false;
  }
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
  // A token that cannot be sent counts as none, as in the connect step,
  // which has logged why.
  if (!CheckToken(*token).ok()) {
    log::Print("svc::IsLoggedIn() is not logged in");
    return false;
  }
  log::Print("svc::IsLoggedIn() is logged in");
  return true;
}

}  // namespace kavo::svc
