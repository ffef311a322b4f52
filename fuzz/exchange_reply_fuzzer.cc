// Fuzzes the client's handling of the API's connect-profile reply: the
// server's point, the nonce and the sealed profile, taken through point
// parsing, key agreement with a fixed client key pair, and AES-GCM opening,
// in the order the service runs them.
//
// The first input byte picks how the rest is read (its value modulo 3):
//   0  a serialized ConnectProfileResponse, exactly what arrives from the
//      network (an input that does not parse is dropped, as the RPC layer
//      would drop it);
//   1  the fields one after another, each but the last led by a length byte:
//      [n][x][n][y][n][nonce][sealed profile...];
//   2  a server scalar instead of a point, so that the point is always on
//      the curve and the key agreement and opening are reached:
//      [n][scalar][zeros before x][zeros before y][n][nonce][sealed...].
//
// Properties, each of which aborts (and so makes libFuzzer keep the input)
// when it fails:
//  - nothing crashes or breaks the sanitizers' rules;
//  - every refusal has the status code and the exact text the exchange
//    promises for its step, and quotes no key, secret or plaintext;
//  - an input the fuzzer made up does not open: an opened profile must be
//    the one sealing it again gives, and flipping any one bit of its nonce,
//    ciphertext or tag makes it refused as unauthenticated;
//  - a profile sealed by an independent AES-GCM with the derived key and the
//    reply's nonce opens to exactly what was sealed.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "exchange/exchange.h"
#include "pb_api_rpc/api_rpc.pb.h"

namespace {

namespace ex = kavo::exchange;

// The client's private scalar for every run, so that a seed sealed for its
// public key stays valid. The seeds in fuzz/corpus/exchange_reply/ were made
// for this key (fuzz/make_exchange_seeds.py).
constexpr char kClientScalarHex[] =
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

[[noreturn]] void Fail(const char* property, std::string_view detail) {
  std::fprintf(stderr, "exchange_reply: property violated: %s: %.*s\n",
               property, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const std::string& ClientScalar() {
  static const std::string* scalar =
      new std::string(absl::HexStringToBytes(kClientScalarHex));
  return *scalar;
}

const ex::KeyPair& ClientPair() {
  static const ex::KeyPair* pair = [] {
    absl::StatusOr<ex::KeyPair> p =
        ex::KeyPairFromPrivateScalar(ClientScalar());
    if (!p.ok()) Fail("the fixed client key pair", p.status().ToString());
    return new ex::KeyPair(*std::move(p));
  }();
  return *pair;
}

// A byte-wise reader of the input that never reads past its end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  uint8_t Byte() {
    if (data_.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  // A field led by its length byte; shorter when the input ends first.
  std::string_view Field() {
    const size_t n = std::min<size_t>(Byte(), data_.size());
    std::string_view field = data_.substr(0, n);
    data_.remove_prefix(n);
    return field;
  }
  std::string_view Rest() {
    std::string_view rest = data_;
    data_ = {};
    return rest;
  }

 private:
  std::string_view data_;
};

struct Reply {
  bool has_point = true;
  std::string x, y, nonce, sealed;
};

// AES-GCM sealing by OpenSSL directly, with a 12-byte nonce and no
// additional data: ciphertext followed by the 16-byte tag.
std::string Seal(std::string_view plaintext, std::string_view nonce,
                 std::string_view key) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, u(key), u(nonce)) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), o, &len, u(plaintext),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                          o + plaintext.size()) == 1;
  if (!ok) Fail("the reference sealing failed", "");
  return out;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// Fails unless `status` is the refusal `want_code` with exactly `want_text`,
// and its text quotes none of `secrets`.
void CheckRefusal(const absl::Status& status, absl::StatusCode want_code,
                  std::string_view want_text,
                  std::initializer_list<std::string_view> secrets) {
  const std::string_view text(status.message().data(), status.message().size());
  if (status.code() != want_code || text != want_text) {
    Fail("refused with another code or text",
         status.ToString() + " (expected " +
             absl::StatusCodeToString(want_code) + ": " +
             std::string(want_text) + ")");
  }
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  for (std::string_view secret : secrets) {
    if (secret.size() < 8) continue;  // too short to tell from chance
    if (text.find(secret) != std::string_view::npos ||
        lower.find(LowerHex(secret)) != std::string::npos) {
      Fail("an error text quotes secret material", text);
    }
  }
}

// The opening step, with the known refusals for each size and tag.
void CheckOpen(const Reply& reply, const ex::SecretBytes& key) {
  absl::StatusOr<ex::SecretBytes> opened =
      ex::Decrypt(reply.sealed, reply.nonce, key.view());
  const std::initializer_list<std::string_view> secrets = {key.view(),
                                                           ClientScalar()};
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    CheckRefusal(opened.status(), absl::StatusCode::kInvalidArgument,
                 absl::StrCat(ex::kInvalidKeySizePrefix, key.size()), secrets);
    return;
  }
  if (reply.nonce.size() != 12) {
    CheckRefusal(opened.status(), absl::StatusCode::kInvalidArgument,
                 absl::StrCat(ex::kInvalidNonceSizePrefix, reply.nonce.size()),
                 secrets);
    return;
  }

  // An independent sealing of the reply's bytes must open to them.
  const std::string round_trip = Seal(reply.sealed, reply.nonce, key.view());
  absl::StatusOr<ex::SecretBytes> reopened =
      ex::Decrypt(round_trip, reply.nonce, key.view());
  if (!reopened.ok() || reopened->view() != reply.sealed) {
    Fail("a profile sealed with the derived key does not open to itself",
         reopened.ok() ? "other plaintext" : reopened.status().ToString());
  }

  if (!opened.ok()) {
    CheckRefusal(opened.status(), absl::StatusCode::kDataLoss,
                 ex::kAuthenticationFailed, secrets);
    return;
  }
  // Accepted: only a genuinely sealed profile may be (a seed is one). It must
  // be what sealing its plaintext gives, and no single flipped bit may pass.
  if (opened->size() + 16 != reply.sealed.size() ||
      Seal(opened->view(), reply.nonce, key.view()) != reply.sealed) {
    Fail("opened a profile that its key and nonce did not seal",
         absl::StrCat(reply.sealed.size(), " bytes"));
  }
  // Every bit of the nonce and of the tag, and bits spread over the
  // ciphertext: enough to catch a check that skips a part, at a bounded cost.
  std::string nonce = reply.nonce;
  std::string sealed = reply.sealed;
  const size_t ciphertext_bits = opened->size() * 8;
  const size_t stride = ciphertext_bits / 64 + 1;
  auto flip_and_check = [&](std::string& field, size_t bit) {
    field[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    absl::StatusOr<ex::SecretBytes> forged =
        ex::Decrypt(sealed, nonce, key.view());
    if (forged.ok()) {
      Fail("opened a profile with one bit flipped", absl::StrCat("bit ", bit));
    }
    CheckRefusal(forged.status(), absl::StatusCode::kDataLoss,
                 ex::kAuthenticationFailed, {key.view()});
    field[bit / 8] ^= static_cast<char>(1 << (bit % 8));
  };
  for (size_t bit = 0; bit < nonce.size() * 8; ++bit) {
    flip_and_check(nonce, bit);
  }
  for (size_t bit = 0; bit < ciphertext_bits; bit += stride) {
    flip_and_check(sealed, bit);
  }
  for (size_t bit = ciphertext_bits; bit < sealed.size() * 8; ++bit) {
    flip_and_check(sealed, bit);
  }
}

// Runs the reply through the steps of the exchange, checking each outcome.
void CheckReply(const Reply& reply) {
  if (!reply.has_point) return;  // the service refuses it before any step
  absl::StatusOr<ex::ServerPublicKey> server =
      ex::ParseServerPublicKey(reply.x, reply.y);
  if (!server.ok()) {
    CheckRefusal(server.status(), absl::StatusCode::kInvalidArgument,
                 ex::kServerKeyNotOnCurve, {ClientScalar()});
    return;
  }
  absl::StatusOr<ex::SecretBytes> key =
      ex::DeriveSharedSecret(ClientPair(), *server);
  if (!key.ok())
    Fail("key agreement with a valid point failed", key.status().ToString());
  if (key->size() > 32) Fail("shared secret longer than 32 bytes", "");
  CheckOpen(reply, *key);
}

std::optional<Reply> FromMessage(std::string_view bytes) {
  ::pb::ConnectProfileResponse message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::nullopt;
  }
  Reply reply;
  reply.has_point = message.has_server_pub_key();
  reply.x = message.server_pub_key().x();
  reply.y = message.server_pub_key().y();
  reply.nonce = message.nonce();
  reply.sealed = message.encrypted_connect_profile();
  return reply;
}

Reply FromFields(Reader in) {
  Reply reply;
  reply.x = in.Field();
  reply.y = in.Field();
  reply.nonce = in.Field();
  reply.sealed = in.Rest();
  return reply;
}

std::optional<Reply> FromServerScalar(Reader in) {
  absl::StatusOr<ex::KeyPair> server = ex::KeyPairFromPrivateScalar(in.Field());
  if (!server.ok()) return std::nullopt;
  Reply reply;
  reply.x = std::string(in.Byte() % 4, '\0') + server->public_x();
  reply.y = std::string(in.Byte() % 4, '\0') + server->public_y();
  reply.nonce = in.Field();
  reply.sealed = in.Rest();
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<Reply> reply;
  switch (in.Byte() % 3) {
    case 0:
      reply = FromMessage(in.Rest());
      break;
    case 1:
      reply = FromFields(in);
      break;
    default:
      reply = FromServerScalar(in);
      break;
  }
  if (reply.has_value()) CheckReply(*reply);
  return 0;
}
