#include "tools/dev_api/profile_sealer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

#include "absl/status/status.h"

namespace kavo::dev_api {
namespace {

constexpr size_t kCoordinateBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// A fresh server key gives an unusable AES key about once in 256 tries, so
// this bound is never reached unless the crypto library misbehaves.
constexpr int kMaxServerKeyAttempts = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Wipes a secret when it goes out of scope.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// An Internal status naming the failed step and the library's first queued
// reason; clears the library's error queue.
absl::Status CryptoError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = std::string(step) + " failed";
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  return absl::InternalError(text);
}

std::string_view StripLeadingZeros(std::string_view v) {
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  return v;
}

absl::Status NotOnCurve() {
  return absl::InvalidArgumentError(
      "client public key is not a point of P-256");
}

// The client's public key from its two coordinates. Decoding the point
// refuses coordinates off the curve or not below the field prime; the public
// check then refuses anything else that is no valid public key.
absl::StatusOr<Pkey> ClientKey(std::string_view x, std::string_view y) {
  x = StripLeadingZeros(x);
  y = StripLeadingZeros(y);
  if (x.size() > kCoordinateBytes || y.size() > kCoordinateBytes) {
    return NotOnCurve();
  }
  // Uncompressed SEC1 form: 0x04, X and Y each padded to 32 bytes.
  unsigned char point[1 + 2 * kCoordinateBytes] = {0x04};
  std::memcpy(point + 1 + kCoordinateBytes - x.size(), x.data(), x.size());
  std::memcpy(point + 1 + 2 * kCoordinateBytes - y.size(), y.data(), y.size());

  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point,
                                        sizeof point),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    return CryptoError("preparing the client key");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return NotOnCurve();
  }
  Pkey key(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return CryptoError("checking the client key");
  if (EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return NotOnCurve();
  }
  return key;
}

// One coordinate of `key`'s public point, minimal big-endian.
absl::StatusOr<std::string> Coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return CryptoError("reading the server key");
  }
  Bn bn(raw);
  std::string out(BN_num_bytes(bn.get()), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// X of d·Q for the server's private d and the client's Q, minimal big-endian.
absl::StatusOr<std::string> SharedX(EVP_PKEY* server, EVP_PKEY* client) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, server, nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), client) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) {
    return CryptoError("key agreement");
  }
  std::string x(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(x.data()),
                      &size) != 1) {
    OPENSSL_cleanse(x.data(), x.size());
    return CryptoError("key agreement");
  }
  x.resize(size);
  // The library pads X to the field size; the key is its minimal form.
  const size_t zeros = x.size() - StripLeadingZeros(x).size();
  std::string minimal = x.substr(zeros);
  OPENSSL_cleanse(x.data(), x.size());
  return minimal;
}

const EVP_CIPHER* GcmFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

absl::StatusOr<std::string> Encrypt(const EVP_CIPHER* cipher,
                                    std::string_view key,
                                    std::string_view nonce,
                                    std::string_view plaintext) {
  if (plaintext.size() > static_cast<size_t>(INT_MAX - kTagBytes)) {
    return absl::InvalidArgumentError("connect profile too large");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes,
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(
          ctx.get(), nullptr, nullptr,
          reinterpret_cast<const unsigned char*>(key.data()),
          reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return CryptoError("starting AES-GCM");
  }
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(
          ctx.get(), dst, &written,
          reinterpret_cast<const unsigned char*>(plaintext.data()),
          static_cast<int>(plaintext.size())) != 1) {
    return CryptoError("AES-GCM encryption");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          dst + written + tail) != 1) {
    return CryptoError("AES-GCM encryption");
  }
  return out;
}

}  // namespace

absl::StatusOr<SealedProfile> SealProfile(std::string_view client_x,
                                          std::string_view client_y,
                                          std::string_view profile) {
  absl::StatusOr<Pkey> client = ClientKey(client_x, client_y);
  if (!client.ok()) return client.status();

  // The client takes the minimal bytes of X as the AES key and can only use
  // 16, 24 or 32 of them. X has a zero top byte in about one exchange in 256;
  // only the server's half can change, so such a server key is dropped and a
  // new one made, and every reply the client gets is one it can open.
  Pkey server;
  std::string key;
  Wiped wipe_key(key);
  const EVP_CIPHER* cipher = nullptr;
  for (int attempt = 0; cipher == nullptr; ++attempt) {
    if (attempt == kMaxServerKeyAttempts) {
      return absl::InternalError("no usable shared key");
    }
    server.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!server) return CryptoError("generating the server key");
    absl::StatusOr<std::string> x = SharedX(server.get(), client->get());
    if (!x.ok()) return x.status();
    OPENSSL_cleanse(key.data(), key.size());
    key = *std::move(x);
    cipher = GcmFor(key.size());
  }

  SealedProfile sealed;
  sealed.nonce.resize(kNonceBytes);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(sealed.nonce.data()),
                 kNonceBytes) != 1) {
    return CryptoError("drawing the nonce");
  }
  absl::StatusOr<std::string> x =
      Coordinate(server.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x.ok()) return x.status();
  absl::StatusOr<std::string> y =
      Coordinate(server.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y.ok()) return y.status();
  absl::StatusOr<std::string> sealed_bytes =
      Encrypt(cipher, key, sealed.nonce, profile);
  if (!sealed_bytes.ok()) return sealed_bytes.status();
  sealed.server_x = *std::move(x);
  sealed.server_y = *std::move(y);
  sealed.ciphertext_and_tag = *std::move(sealed_bytes);
  return sealed;
}

}  // namespace kavo::dev_api
