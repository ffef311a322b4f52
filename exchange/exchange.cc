#include "exchange/exchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace kavo::exchange {
namespace {

constexpr size_t kCoordinateSize = 32;
// 0x04 || X || Y, each coordinate padded to 32 bytes.
constexpr size_t kUncompressedPointSize = 1 + 2 * kCoordinateSize;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kGroupName[] = "P-256";

// The field prime p and the group order n of P-256, big-endian.
constexpr std::array<uint8_t, kCoordinateSize> kFieldPrime = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::array<uint8_t, kCoordinateSize> kGroupOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
    0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// Overwrites a fixed buffer with zeros when it goes out of scope.
template <size_t N>
class WipedArray {
 public:
  WipedArray() { data_.fill(0); }
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  ~WipedArray() { OPENSSL_cleanse(data_.data(), data_.size()); }
  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> data_;
};

// Drains this thread's OpenSSL error queue into one Internal error whose
// text names the step that failed and carries OpenSSL's reasons.
absl::Status OpenSslError(const char* step) {
  std::string reasons;
  char buf[256];
  for (unsigned long code = ERR_get_error(); code != 0;
       code = ERR_get_error()) {
    ERR_error_string_n(code, buf, sizeof(buf));
    absl::StrAppend(&reasons, reasons.empty() ? "" : "; ", buf);
  }
  if (reasons.empty()) reasons = "unknown OpenSSL error";
  return absl::InternalError(absl::StrCat(step, ": ", reasons));
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string_view StripLeadingZeros(std::string_view s) {
  size_t first = s.find_first_not_of('\0');
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string MinimalBigEndian(const uint8_t* padded, size_t size) {
  return std::string(StripLeadingZeros(
      std::string_view(reinterpret_cast<const char*>(padded), size)));
}

// Writes the unsigned big-endian integer `value` right-aligned into the
// `width` bytes at `out`. REQUIRES: the value has no more than `width`
// significant bytes (StripLeadingZeros(value).size() <= width).
void PadInto(std::string_view value, uint8_t* out, size_t width) {
  std::string_view digits = StripLeadingZeros(value);
  std::memset(out, 0, width - digits.size());
  // An empty field (the value 0) may come with a null data pointer.
  if (!digits.empty()) {
    std::memcpy(out + width - digits.size(), digits.data(), digits.size());
  }
}

bool LessThan(const uint8_t* a, const std::array<uint8_t, kCoordinateSize>& b) {
  return std::memcmp(a, b.data(), kCoordinateSize) < 0;
}

absl::StatusOr<GroupPtr> NewGroup() {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (group == nullptr) return OpenSslError("loading P-256 parameters");
  return group;
}

// Builds a key of the given selection (public only, or the full pair) from
// OpenSSL parameters.
absl::StatusOr<PkeyPtr> KeyFromParams(OSSL_PARAM* params, int selection,
                                      const char* step) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) <= 0) {
    return OpenSslError(step);
  }
  return PkeyPtr(raw);
}

}  // namespace

// ---------------------------------------------------------------------------
// SecretBytes

SecretBytes::SecretBytes(std::vector<uint8_t> bytes) noexcept
    : bytes_(std::move(bytes)) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept {
  // Swapping exchanges the heap buffers, so no copy of the secret is left
  // behind in `other`.
  bytes_.swap(other.bytes_);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_.clear();
    bytes_.swap(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// ---------------------------------------------------------------------------
// KeyPair

KeyPair::KeyPair(EVP_PKEY* pkey, std::string x, std::string y)
    : pkey_(pkey), public_x_(std::move(x)), public_y_(std::move(y)) {}

KeyPair::KeyPair(KeyPair&& other) noexcept
    : pkey_(std::exchange(other.pkey_, nullptr)),
      public_x_(std::move(other.public_x_)),
      public_y_(std::move(other.public_y_)) {}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = std::exchange(other.pkey_, nullptr);
    public_x_ = std::move(other.public_x_);
    public_y_ = std::move(other.public_y_);
  }
  return *this;
}

KeyPair::~KeyPair() { EVP_PKEY_free(pkey_); }

absl::StatusOr<KeyPair> KeyPair::Adopt(EVP_PKEY* raw) {
  PkeyPtr pkey(raw);
  uint8_t point[kUncompressedPointSize];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      point, sizeof(point), &len) <= 0) {
    return OpenSslError("reading P-256 public key");
  }
  if (len != kUncompressedPointSize ||
      point[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return absl::InternalError(
        "reading P-256 public key: not an uncompressed point");
  }
  std::string x = MinimalBigEndian(point + 1, kCoordinateSize);
  std::string y =
      MinimalBigEndian(point + 1 + kCoordinateSize, kCoordinateSize);
  return KeyPair(pkey.release(), std::move(x), std::move(y));
}

absl::StatusOr<KeyPair> GenerateKeyPair() {
  ERR_clear_error();
  // EVP_PKEY_generate draws d uniformly from [1, n-1] using the default
  // DRBG, which OpenSSL seeds from the operating system's secure source.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return OpenSslError("generating P-256 key pair");
  }
  return KeyPair::Adopt(raw);
}

absl::StatusOr<KeyPair> KeyPairFromPrivateScalar(std::string_view scalar) {
  ERR_clear_error();
  std::string_view digits = StripLeadingZeros(scalar);
  if (digits.empty() || digits.size() > kCoordinateSize) {
    return absl::InvalidArgumentError(kPrivateScalarOutOfRange);
  }
  WipedArray<kCoordinateSize> d;
  PadInto(digits, d.data(), d.size());
  if (!LessThan(d.data(), kGroupOrder)) {
    return absl::InvalidArgumentError(kPrivateScalarOutOfRange);
  }

  constexpr char kStep[] = "building P-256 key pair";
  absl::StatusOr<GroupPtr> group = NewGroup();
  if (!group.ok()) return group.status();
  // A secure BIGNUM is cleared when freed, and OSSL_PARAM_BLD keeps its copy
  // of it in memory that OSSL_PARAM_free clears as well.
  BnPtr priv(BN_secure_new());
  if (priv == nullptr || BN_bin2bn(d.data(), d.size(), priv.get()) == nullptr) {
    return OpenSslError(kStep);
  }
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);

  PointPtr q(EC_POINT_new(group->get()));
  uint8_t point[kUncompressedPointSize];
  if (q == nullptr ||
      EC_POINT_mul(group->get(), q.get(), priv.get(), nullptr, nullptr,
                   nullptr) <= 0 ||
      EC_POINT_point2oct(group->get(), q.get(), POINT_CONVERSION_UNCOMPRESSED,
                         point, sizeof(point), nullptr) != sizeof(point)) {
    return OpenSslError(kStep);
  }

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                      kGroupName, 0) <= 0 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) <=
          0 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                       point, sizeof(point)) <= 0) {
    return OpenSslError(kStep);
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (params == nullptr) return OpenSslError(kStep);
  absl::StatusOr<PkeyPtr> pkey =
      KeyFromParams(params.get(), EVP_PKEY_KEYPAIR, kStep);
  if (!pkey.ok()) return pkey.status();
  return KeyPair::Adopt(pkey->release());
}

// ---------------------------------------------------------------------------
// ServerPublicKey

ServerPublicKey::ServerPublicKey(ServerPublicKey&& other) noexcept
    : pkey_(std::exchange(other.pkey_, nullptr)) {}

ServerPublicKey& ServerPublicKey::operator=(ServerPublicKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}

ServerPublicKey::~ServerPublicKey() { EVP_PKEY_free(pkey_); }

absl::StatusOr<ServerPublicKey> ParseServerPublicKey(std::string_view x,
                                                     std::string_view y) {
  ERR_clear_error();
  const absl::Status not_on_curve =
      absl::InvalidArgumentError(kServerKeyNotOnCurve);
  if (StripLeadingZeros(x).size() > kCoordinateSize ||
      StripLeadingZeros(y).size() > kCoordinateSize) {
    return not_on_curve;
  }
  uint8_t point[kUncompressedPointSize];
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  PadInto(x, point + 1, kCoordinateSize);
  PadInto(y, point + 1 + kCoordinateSize, kCoordinateSize);
  // Coordinates are field elements: a value >= p is refused rather than
  // reduced, so that each point has exactly one accepted encoding.
  if (!LessThan(point + 1, kFieldPrime) ||
      !LessThan(point + 1 + kCoordinateSize, kFieldPrime)) {
    return not_on_curve;
  }

  // The curve equation is checked here, explicitly, so that a bad point is
  // refused with its own text before any scalar multiplication. (0x04 ||
  // X || Y never decodes to the point at infinity.)
  absl::StatusOr<GroupPtr> group = NewGroup();
  if (!group.ok()) return group.status();
  PointPtr p(EC_POINT_new(group->get()));
  if (p == nullptr) return OpenSslError("parsing server public key");
  if (EC_POINT_oct2point(group->get(), p.get(), point, sizeof(point),
                         nullptr) <= 0) {
    ERR_clear_error();
    return not_on_curve;
  }

  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(kGroupName), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point,
                                        sizeof(point)),
      OSSL_PARAM_construct_end()};
  absl::StatusOr<PkeyPtr> pkey =
      KeyFromParams(params, EVP_PKEY_PUBLIC_KEY, "parsing server public key");
  if (!pkey.ok()) return pkey.status();
  return ServerPublicKey(pkey->release());
}

// ---------------------------------------------------------------------------
// Derivation and decryption

absl::StatusOr<SecretBytes> DeriveSharedSecret(const KeyPair& own,
                                               const ServerPublicKey& server) {
  ERR_clear_error();
  constexpr char kStep[] = "deriving shared secret";
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.pkey(), nullptr));
  WipedArray<kCoordinateSize> padded;
  size_t len = padded.size();
  // No second validation of the peer (validate_peer = 0): a ServerPublicKey
  // exists only for a point that ParseServerPublicKey found on the curve, and
  // P-256 has cofactor 1, so that point lies in the prime-order group. The
  // full check would repeat a scalar multiplication (~45% of this call).
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), server.pkey(), 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), padded.data(), &len) <= 0) {
    return OpenSslError(kStep);
  }
  if (len != padded.size()) {
    return absl::InternalError(
        absl::StrCat(kStep, ": unexpected length ", len));
  }
  // EVP_PKEY_derive yields X padded to 32 bytes; the key is its minimal
  // big-endian form, so a zero top byte shortens it.
  size_t skip = 0;
  while (skip < len && padded.data()[skip] == 0) ++skip;
  return SecretBytes(
      std::vector<uint8_t>(padded.data() + skip, padded.data() + len));
}

absl::StatusOr<SecretBytes> Decrypt(std::string_view ciphertext_and_tag,
                                    std::string_view nonce,
                                    std::string_view key) {
  ERR_clear_error();
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return absl::InvalidArgumentError(
          absl::StrCat(kInvalidKeySizePrefix, key.size()));
  }
  if (nonce.size() != kNonceSize) {
    return absl::InvalidArgumentError(
        absl::StrCat(kInvalidNonceSizePrefix, nonce.size()));
  }
  if (ciphertext_and_tag.size() < kTagSize) {
    return absl::DataLossError(kAuthenticationFailed);
  }
  std::string_view ciphertext =
      ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kTagSize);
  unsigned char tag[kTagSize];
  std::memcpy(tag, ciphertext_and_tag.data() + ciphertext.size(), kTagSize);

  constexpr char kStep[] = "decrypting";
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize,
                          nullptr) <= 0 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key),
                         Bytes(nonce)) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) <=
          0) {
    return OpenSslError(kStep);
  }

  // The plaintext lives in this buffer only; it is handed out only after the
  // tag verified, and wiped (by SecretBytes) on every other path.
  SecretBytes plaintext(std::vector<uint8_t>(ciphertext.size()));
  uint8_t* out = plaintext.mutable_data();
  size_t done = 0;
  // EVP lengths are int: feed very large inputs in pieces.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  while (done < ciphertext.size()) {
    const int chunk =
        static_cast<int>(std::min(kMaxChunk, ciphertext.size() - done));
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &written,
                          Bytes(ciphertext) + done, chunk) <= 0 ||
        written != chunk) {
      return OpenSslError(kStep);
    }
    done += chunk;
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + done, &final_len) <= 0) {
    ERR_clear_error();
    return absl::DataLossError(kAuthenticationFailed);
  }
  return plaintext;
}

}  // namespace kavo::exchange
