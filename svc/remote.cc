#include "svc/remote.h"

#include <cstdlib>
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

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0
// when it does not start with one (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

absl::Duration DefaultRemoteCallDeadline() {
  static const absl::Duration deadline = [] {
    const char* ms = std::getenv("KAVO_TEST_ONLY_REMOTE_DEADLINE_MS");
    if (ms != nullptr) {
      char* end = nullptr;
      long long v = std::strtoll(ms, &end, 10);
      if (end != ms && *end == '\0' && v > 0) return absl::Milliseconds(v);
    }
    return kRemoteCallDeadline;
  }();
  return deadline;
}

absl::Status CheckToken(std::string_view token) {
  if (token.size() > kMaxTokenSize) {
    return absl::InvalidArgumentError(absl::StrCat(
        "the token is ", token.size(), " bytes, more than ", kMaxTokenSize));
  }
  for (size_t i = 0; i < token.size(); ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x21 || c > 0x7E) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the token holds a byte that is not visible ASCII at offset ", i));
    }
  }
  return absl::OkStatus();
}

std::string BoundedText(std::string_view text) {
  constexpr std::string_view kCut = "...";
  const bool cut = text.size() > kMaxErrorTextSize;
  const size_t limit = cut ? kMaxErrorTextSize - kCut.size() : text.size();
  std::string out;
  out.reserve(limit + kCut.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (out.size() + 1 > limit) break;
      out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    // Whole characters only: a cut or a stray byte would leave text that a
    // UTF-8 reader (the UI's protocol library) refuses.
    size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      if (out.size() + 1 > limit) break;
      out.push_back('?');
      ++i;
      continue;
    }
    if (out.size() + n > limit) break;
    out.append(text.substr(i, n));
    i += n;
  }
  if (cut) out.append(kCut);
  return out;
}

std::string RPCErrorText(const grpc::Status& status) {
  const char* name = CodeName(status.error_code());
  std::string code =
      name != nullptr ? name : absl::StrCat("Code(", status.error_code(), ")");
  // The message may come from the remote server: bounded before it reaches a
  // log line or the UI.
  return absl::StrCat("rpc error: code = ", code,
                      " desc = ", BoundedText(status.error_message()));
}

absl::Status RPCError(const grpc::Status& status) {
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                      RPCErrorText(status));
}

APIClient::APIClient(std::shared_ptr<APIConn> cc, Auth auth,
                     absl::Duration deadline)
    : stub_(::pb::Kavo::NewStub(std::move(cc))),
      auth_(std::move(auth)),
      token_ok_(CheckToken(auth_.AccessToken).ok()),
      deadline_(deadline) {}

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

namespace {

// The channel to the remote API, made once for the life of the service.
// Ends the process when the credentials or the target cannot be used.
std::shared_ptr<APIConn> DialAPI() {
  const std::string target =
      absl::StrCat(env::Var.APIRPCServer, ":", env::Var.APIRPCPort);
  // The CA file is read here, once: the channel keeps what was read for all
  // its later connections, so a bundle replaced or removed after start
  // changes nothing until the service starts again.
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
      APICredentials(env::Var.APIRPCTLS);
  if (!credentials.ok()) {
    log::Fatalf("svc::ConnectToAPIRPC() Cannot connect to APIRPCServer - %s",
                credentials.status().message());
  }
  // Creating a channel does not wait for the connection: the framework
  // connects in the background, and an unreachable server shows only as
  // failed calls.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReplySize);
  std::shared_ptr<APIConn> conn =
      grpc::CreateCustomChannel(target, *credentials, args);
  // The framework reports a target it cannot use through the channel's calls
  // rather than here; a missing channel is the one refusal it can give now.
  if (conn == nullptr) {
    log::Fatalf("svc::ConnectToAPIRPC() Cannot connect to APIRPCServer - %s",
                "the target " + target + " cannot be used");
  }
  return conn;
}

}  // namespace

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
  } else if (absl::Status usable = CheckToken(*token); !usable.ok()) {
    // Sending it would make every call fail (or the framework abort); the
    // connection goes without it, as signed out.
    log::Printf(
        "svc::ConnectToAPIRPC() - the stored session token is unusable - %s",
        usable.message());
    log::Print("svc::ConnectToAPIRPC() is not logged in");
  } else {
    auth.AccessToken = std::move(*token);
  }

  if (apiRPCConn_ == nullptr) apiRPCConn_ = DialAPI();
  apiRPCClient_ =
      std::make_shared<APIClient>(apiRPCConn_, std::move(auth), call_deadline_);
}

void Service::reconectAPIRPCConn() {
  MutexLock lock(&mu_);
  reconnectLocked();
}

void Service::reconnectLocked() {
  // Calls in flight with the old token fail as closed; the new client
  // carries the token the store holds now. The channel stays: the token
  // travels with each call, not with the connection, and a channel dropped
  // while it waits on a silent server keeps its socket until the framework's
  // connect timeout, so one channel per token would pile up sockets.
  if (apiRPCClient_ != nullptr) apiRPCClient_->Close();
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

void Service::SetRemoteCallDeadlineForTest(absl::Duration deadline) {
  MutexLock lock(&mu_);
  call_deadline_ = deadline;
}

}  // namespace kavo::svc
