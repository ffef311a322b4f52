// The connect-profile exchange: a fresh P-256 key pair, the remote call,
// key agreement, AES-GCM opening, the profile policy, and an atomic,
// owner-only write of the profile file. The profile's content is never
// logged.
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "logger/log.h"
#include "profile/profile.h"
#include "svc/kavo.h"

namespace kavo::svc {
namespace {

// Attempts in all when the derived key has an unusable length (about one
// exchange in 256, when the shared X has a zero top byte): the key stays the
// minimal encoding on the wire, so only a fresh key pair helps.
constexpr int kExchangeAttempts = 3;

bool UsableKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

absl::StatusOr<exchange::SecretBytes> Service::decrypt(
    std::string_view ciphertextBytes, std::string_view nonce,
    std::string_view sharedSecret) {
  return exchange::Decrypt(ciphertextBytes, nonce, sharedSecret);
}

absl::Status Service::GetConnectProfile() {
  absl::Status status;
  for (int attempt = 1; attempt <= kExchangeAttempts; ++attempt) {
    bool retryable = false;
    status = exchangeOnce(&retryable);
    if (status.ok() || !retryable) break;
  }
  return status;
}

absl::Status Service::exchangeOnce(bool* retryable) {
  log::Print("svc::GetConnectProfile()\n");

  absl::StatusOr<exchange::KeyPair> generated = key_source_();
  if (!generated.ok()) {
    log::Printf(
        "svc::GetConnectProfile() - error generating new server keys - %s",
        generated.status().message());
    return generated.status();
  }
  auto pair = std::make_shared<const exchange::KeyPair>(std::move(*generated));
  std::shared_ptr<APIClient> api;
  {
    MutexLock lock(&mu_);
    currentPrivateKey_ = pair;
    api = getAPIRPCClient();
  }

  ::pb::ConnectProfileReq request;
  request.mutable_client_pub_key()->set_x(pair->public_x());
  request.mutable_client_pub_key()->set_y(pair->public_y());
  ::pb::ConnectProfileResponse reply;
  grpc::Status call =
      api->Call(&KavoClient::GetConnectProfile, request, &reply);
  if (!call.ok()) {
    absl::Status error = RPCError(call);
    log::Printf(
        "svc::GetConnectProfile() - Error communicating with API RPC - %s\n",
        error.message());
    return error;
  }

  // The reply's `success`, `errors` and `msg` are not consulted: a reply is
  // judged by whether its payload opens.
  if (!reply.has_server_pub_key()) {
    constexpr char kNoKey[] = "the API's reply carries no server public key";
    log::Printf("svc::GetConnectProfile() - %s", kNoKey);
    return absl::InvalidArgumentError(kNoKey);
  }
  absl::StatusOr<exchange::ServerPublicKey> server =
      exchange::ParseServerPublicKey(reply.server_pub_key().x(),
                                     reply.server_pub_key().y());
  if (!server.ok()) {
    log::Printf("svc::GetConnectProfile() - invalid server public key - %s",
                server.status().message());
    return server.status();
  }
  absl::StatusOr<exchange::SecretBytes> sharedSecret =
      exchange::DeriveSharedSecret(*pair, *server);
  if (!sharedSecret.ok()) {
    log::Printf("svc::GetConnectProfile() - decrypt error - %s\n",
                sharedSecret.status().message());
    return sharedSecret.status();
  }
  *retryable = !UsableKeyLength(sharedSecret->size());

  absl::StatusOr<exchange::SecretBytes> profile = decrypt(
      reply.encrypted_connect_profile(), reply.nonce(), sharedSecret->view());
  if (!profile.ok()) {
    log::Printf("svc::GetConnectProfile() - decrypt error - %s\n",
                profile.status().message());
    return profile.status();
  }

  // A profile may not run programs, load code or touch files outside
  // itself: the tunnel program runs with scripts allowed, and nothing
  // authenticates the server that sent the profile.
  if (absl::Status allowed = profile::CheckProfile(profile->view());
      !allowed.ok()) {
    log::Printf("svc::GetConnectProfile() - %s", allowed.message());
    return allowed;
  }

  if (absl::Status written = installProfile(std::move(*profile));
      !written.ok()) {
    return written;
  }
  log::Print("Decrypted Connect Profile:");
  return absl::OkStatus();
}

std::pair<std::string, std::string> Service::CurrentPublicKeyForTest() {
  MutexLock lock(&mu_);
  if (currentPrivateKey_ == nullptr) return {};
  return {currentPrivateKey_->public_x(), currentPrivateKey_->public_y()};
}

}  // namespace kavo::svc
