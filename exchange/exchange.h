// Cryptography of the connect-profile exchange: an ephemeral P-256 key pair,
// Diffie-Hellman with the server's point, and AES-GCM opening of the profile.
//
// The package knows nothing of RPC or of the service. One exchange, as the
// service runs it:
//
//   absl::StatusOr<KeyPair> pair = GenerateKeyPair();
//   ... send pair->public_x(), pair->public_y() ...
//   absl::StatusOr<ServerPublicKey> server =
//       ParseServerPublicKey(reply.x(), reply.y());
//   absl::StatusOr<SecretBytes> key = DeriveSharedSecret(*pair, *server);
//   absl::StatusOr<SecretBytes> profile =
//       Decrypt(reply.encrypted_connect_profile(), reply.nonce(), key->view());
//
// Byte strings are passed as std::string_view and are raw bytes, not text.
//
// Error texts (absl::Status::message()), exactly:
//
//   Decrypt, key not 16, 24 or 32 bytes long:
//       "invalid key size <n>"           <n> the key length in decimal
//   Decrypt, nonce not 12 bytes long:
//       "invalid nonce size <n>"         <n> the nonce length in decimal
//   Decrypt, input shorter than 16 bytes, or a tag that does not verify:
//       "message authentication failed"
//   ParseServerPublicKey, not a point on P-256, or a coordinate >= p:
//       "server public key is not a point on P-256"
//   KeyPairFromPrivateScalar, d = 0 or d >= n:
//       "private scalar is out of range"
//   any operation, OpenSSL itself fails (the random source, memory):
//       "<step>: <OpenSSL's error text>", e.g. for GenerateKeyPair
//       "generating P-256 key pair: error:...". The steps are
//       "generating P-256 key pair", "reading P-256 public key",
//       "building P-256 key pair", "loading P-256 parameters",
//       "parsing server public key", "deriving shared secret", "decrypting".
//
// Decrypt checks in that order: key size, then nonce size, then the tag.
// Status codes: InvalidArgument for the size errors, the off-curve point and
// the scalar range; DataLoss for the authentication failure; Internal for
// OpenSSL failures. No error text ever contains key or plaintext material.

#ifndef KAVO_EXCHANGE_EXCHANGE_H_
#define KAVO_EXCHANGE_EXCHANGE_H_

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kavo::exchange {

// Error texts, as listed above. The size errors are built from these
// prefixes followed by the length in decimal.
inline constexpr char kInvalidKeySizePrefix[] = "invalid key size ";
inline constexpr char kInvalidNonceSizePrefix[] = "invalid nonce size ";
inline constexpr char kAuthenticationFailed[] = "message authentication failed";
inline constexpr char kServerKeyNotOnCurve[] =
    "server public key is not a point on P-256";
inline constexpr char kPrivateScalarOutOfRange[] =
    "private scalar is out of range";

// A move-only byte buffer for secret material (shared secrets, plaintext).
// Its bytes are overwritten with zeros (OPENSSL_cleanse) when it is
// destroyed or assigned over; a moved-from SecretBytes is empty.
// Copies taken through view() are the caller's to wipe.
// Not thread-safe for mutation; const access is safe for concurrent use.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the buffer over without copying it.
  explicit SecretBytes(std::vector<uint8_t> bytes) noexcept;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* mutable_data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // The bytes as a char view, valid while this object lives unchanged.
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()),
                            bytes_.size());
  }

 private:
  void Wipe() noexcept;

  std::vector<uint8_t> bytes_;
};

// A P-256 key pair: private scalar d and public point Q = d*G. Move-only; it
// owns one OpenSSL key, freed (and its scalar wiped by OpenSSL) on
// destruction. A moved-from KeyPair may only be destroyed or assigned to.
// Const methods are safe for concurrent use.
class KeyPair {
 public:
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();

  // Q's coordinates as unsigned big-endian integers without leading zero
  // bytes: 32 bytes when the top byte is non-zero, fewer otherwise, never
  // padded. This is the form the remote API receives.
  const std::string& public_x() const { return public_x_; }
  const std::string& public_y() const { return public_y_; }

  // The underlying key, owned by this object. For tests and callers that
  // need OpenSSL directly; never null on a live (not moved-from) pair.
  EVP_PKEY* pkey() const { return pkey_; }

 private:
  friend absl::StatusOr<KeyPair> GenerateKeyPair();
  friend absl::StatusOr<KeyPair> KeyPairFromPrivateScalar(
      std::string_view scalar);
  // Takes ownership of `pkey`.
  static absl::StatusOr<KeyPair> Adopt(EVP_PKEY* pkey);
  KeyPair(EVP_PKEY* pkey, std::string x, std::string y);

  EVP_PKEY* pkey_;
  std::string public_x_;
  std::string public_y_;
};

// A fresh key pair: d uniform in [1, n-1] from OpenSSL's default random
// generator (seeded from the operating system's secure source).
// A failure of the random source or of OpenSSL gives an Internal error
// "generating P-256 key pair: <OpenSSL's text>".
[[nodiscard]] absl::StatusOr<KeyPair> GenerateKeyPair();

// The key pair whose private scalar is `scalar` (unsigned big-endian, any
// length, leading zeros allowed); the public point is computed. For tests
// and benchmarks that need a known pair. Fails with kPrivateScalarOutOfRange
// unless 1 <= d <= n-1. The caller wipes `scalar`; the copies made here are
// wiped.
[[nodiscard]] absl::StatusOr<KeyPair> KeyPairFromPrivateScalar(
    std::string_view scalar);

// Where the service gets its key pairs from; GenerateKeyPair in production,
// a fixed pair (KeyPairFromPrivateScalar) in tests.
using KeyPairSource = std::function<absl::StatusOr<KeyPair>()>;

// The server's public point P, checked to lie on P-256. Move-only; owns one
// OpenSSL key. Const methods are safe for concurrent use.
class ServerPublicKey {
 public:
  ServerPublicKey(ServerPublicKey&& other) noexcept;
  ServerPublicKey& operator=(ServerPublicKey&& other) noexcept;
  ServerPublicKey(const ServerPublicKey&) = delete;
  ServerPublicKey& operator=(const ServerPublicKey&) = delete;
  ~ServerPublicKey();

  EVP_PKEY* pkey() const { return pkey_; }

 private:
  friend absl::StatusOr<ServerPublicKey> ParseServerPublicKey(
      std::string_view x, std::string_view y);
  explicit ServerPublicKey(EVP_PKEY* pkey) : pkey_(pkey) {}

  EVP_PKEY* pkey_;
};

// Reads P from its coordinates as sent: each an unsigned big-endian integer
// of any length (leading zero bytes allowed, empty reads as 0). Refuses,
// with kServerKeyNotOnCurve, a coordinate >= p (it is not reduced) and a
// point that does not satisfy the curve equation, before any use of it.
[[nodiscard]] absl::StatusOr<ServerPublicKey> ParseServerPublicKey(
    std::string_view x, std::string_view y);

// The shared secret: the X coordinate of d*P as an unsigned big-endian
// integer without leading zero bytes (32 bytes, or fewer when its top byte
// is zero). No hash or key derivation is applied. The intermediate padded
// form is wiped.
[[nodiscard]] absl::StatusOr<SecretBytes> DeriveSharedSecret(
    const KeyPair& own, const ServerPublicKey& server);

// Opens `ciphertext_and_tag` (ciphertext followed by its 16-byte tag) with
// AES-GCM under `key` (16, 24 or 32 bytes: AES-128, -192, -256), the 12-byte
// `nonce` and empty additional data. Returns the plaintext, as long as the
// ciphertext; 16 bytes of input with a valid tag give an empty plaintext.
// On any failure no plaintext is released: the working buffer is wiped.
// Errors, checked in this order: "invalid key size <n>",
// "invalid nonce size <n>", "message authentication failed".
[[nodiscard]] absl::StatusOr<SecretBytes> Decrypt(
    std::string_view ciphertext_and_tag, std::string_view nonce,
    std::string_view key);

}  // namespace kavo::exchange

#endif  // KAVO_EXCHANGE_EXCHANGE_H_
