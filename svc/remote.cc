#include "svc/remote.h"

#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "env/env.h"
#include "logger/log.h"
#include "svc/kavo.h"

namespace kavo::svc {
namespace {

const char* CodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {"OK",
                                           "Canceled",
                                           "Unknown",
                                           "InvalidArgument",
                                           "DeadlineExceeded",
                                           "NotFound",
                                           "AlreadyExists",
                                           "PermissionDenied",
                                           "ResourceExhausted",
                                           "FailedPrecondition",
                                           "Aborted",
                                           "OutOfRange",
                                           "Unimplemented",
                                           "Internal",
                                           "Unavailable",
                                           "DataLoss",
                                           "Unauthenticated"};
  int i = static_cast<int>(code);
  if (i >= 0 && i < static_cast<int>(std::size(kNames))) return kNames[i];
  return nullptr;
}

}  // namespace

std::string RPCErrorText(const grpc::Status& status) {
  const char* name = CodeName(status.error_code());
  std::string code =
      name != nullptr ? name : absl::StrCat("Code(", status.error_code(), ")");
  return absl::StrCat("rpc error: code = ", code,
                      " desc = ", status.error_message());
}

absl::Status RPCError(const grpc::Status& status) {
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      RPCErrorText(status));
}

APIClient::APIClient(std::shared_ptr<APIConn> cc, Auth auth)
    : stub_(::pb::Kavo::NewStub(std::move(cc))), auth_(std::move(auth)) {}

bool APIClient::Begin(grpc::ClientContext* context) {
  MutexLock lock(&mu_);
  if (closed_) return false;
  in_flight_.insert(context);
  return true;
}

bool APIClient::End(grpc::ClientContext* context) {
  MutexLock lock(&mu_);
  in_flight_.erase(context);
  return !closed_;
}

void APIClient::Close() {
  MutexLock lock(&mu_);
  closed_ = true;
  // TryCancel only marks the calls; it does not wait for them.
  for (grpc::ClientContext* context : in_flight_) context->TryCancel();
}

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> APICredentials(
    const std::string& tls) {
  if (tls.empty()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  if (tls != "1") {
    std::ifstream in(tls, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("cannot read the CA certificates in ", tls));
    }
    options.pem_root_certs = pem.str();
  }
  return grpc::SslCredentials(options);
}

void Service::ConnectToAPIRPC() {
  MutexLock lock(&mu_);
  connectLocked();
}

void Service::connectLocked() {
  log::Print("svc::ConnectToAPIRPC()");
  Auth auth;
  absl::StatusOr<std::string> token = db_->Get(kTokenKey);
  if (!token.ok()) {
    log::Print(token.status().message());
    log::Print("svc::ConnectToAPIRPC() is not logged in");
  } else {
    auth.AccessToken = std::move(*token);
  }

  const std::string target =
      absl::StrCat(env::Var.APIRPCServer, ":", env::Var.APIRPCPort);
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
      APICredentials(env::Var.APIRPCTLS);
  if (!credentials.ok()) {
    log::Fatalf("svc::ConnectToAPIRPC() Cannot connect to APIRPCServer - %s",
                credentials.status().message());
  }
  // Creating a channel does not wait for the connection: the framework
  // connects in the background, and an unreachable server shows only as
  // failed calls.
  std::shared_ptr<APIConn> conn = grpc::CreateChannel(target, *credentials);
  // The framework reports a target it cannot use through the channel's calls
  // rather than here; a missing channel is the one refusal it can give now.
  if (conn == nullptr) {
    log::Fatalf("svc::ConnectToAPIRPC() Cannot connect to APIRPCServer - %s",
                "the target " + target + " cannot be used");
  }
  apiRPCClient_ = std::make_shared<APIClient>(conn, std::move(auth));
  apiRPCConn_ = std::move(conn);
}

void Service::reconectAPIRPCConn() {
  MutexLock lock(&mu_);
  // Calls in flight on the old connection fail as closed; the channel itself
  // goes away with its last reference.
  if (apiRPCClient_ != nullptr) apiRPCClient_->Close();
  apiRPCConn_.reset();
  apiRPCClient_.reset();
  getAPIRPCClient();
}

std::shared_ptr<APIClient> Service::getAPIRPCClient() {
  if (apiRPCClient_ == nullptr) connectLocked();
  return apiRPCClient_;
}

std::shared_ptr<APIClient> Service::client() {
  MutexLock lock(&mu_);
  return getAPIRPCClient();
}

}  // namespace kavo::svc
