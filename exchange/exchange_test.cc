/*
 * Checks the key exchange package by comparing it with known curve points, published AES-GCM
 * cases, recorded exchanges and a second party built directly on OpenSSL. Values go through the
 * package in the order a client would use them: key pair, server point, shared secret, decryption,
 * and the secret's view is the decryption key. The reference helpers at the top produce the sealed
 * data and the server's half. Those helpers and the file loader report trouble through non-fatal
 * expectations, so a caller that depends on their result has to check for failures itself. Apart
 * from the recorded vectors file, the tests share only constants.
 */
#include "exchange/exchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace kavo::exchange {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// P-256 constants, big-endian hex.
constexpr char kP[] =
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// The order of G. Valid private scalars are 1 to n-1, so this value itself must already be
// refused.
constexpr char kN[] =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The largest scalar that is accepted, one below kN in the last hex digit.
constexpr char kNMinus1[] =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
constexpr char kGx[] =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr char kGy[] =
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// For a given X only Y and p-Y satisfy the curve equation, so Gx paired with Gy+1 is not a point.
constexpr char kGyPlus1[] =
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f6";
constexpr char kMinusGy[] =  // p - Gy: the Y of -G = (n-1)*G
    "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
// A point with X = 0 exists on P-256: Y = sqrt(b) mod p.
constexpr char kY0[] =
    "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";

// Debian's abseil has its own string_view type, hence the conversions.
std::string Unhex(std::string_view hex) {
  return absl::HexStringToBytes(absl::string_view(hex.data(), hex.size()));
}
// The output is lowercase, as are the hex constants above, so the two can be compared as plain
// strings. Comparing hex also keeps failure messages readable for binary data.
std::string Hex(std::string_view bytes) {
  return absl::BytesToHexString(absl::string_view(bytes.data(), bytes.size()));
}

// For n = 0 the generator is not called and an empty string comes back. A generator failure is
// recorded as a test failure but does not stop the caller.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                         static_cast<int>(n)),
              1);
  }
  return out;
}

// Takes an absl::StatusOr and compares the whole message, not a substring, so an extra prefix or
// suffix is a mismatch. The status code is not looked at; tests that care about it check it
// separately.
MATCHER_P(FailsWith, text, "") {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.status().message() << "\"";
  return std::string(arg.status().message()) == std::string(text);
}

// ---------------------------------------------------------------------------
// Test-side reference code. It talks to OpenSSL directly and shares nothing
// with the package, so the round trips below check the package against an
// independent encrypting and deriving party.

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using TestPkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// AES-GCM encryption with a 12-byte nonce and empty additional data;
// returns ciphertext || tag.
std::string ReferenceEncrypt(std::string_view plaintext, std::string_view nonce,
                             std::string_view key) {
  // Any length other than 16 or 24 falls through to AES-256, which reads 32 key bytes, so callers
  // must pass exactly 16, 24 or 32.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  // GCM does not pad, so the ciphertext is as long as the plaintext and the tag follows directly:
  // 17 bytes of plaintext give 33 bytes of output with the tag at offset 17.
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // No nonce length is set, so OpenSSL uses its GCM default of 12 bytes and reads that many from
  // the nonce whatever its size.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, u(key), u(nonce)),
            1);
  // With an empty plaintext the update is skipped and len stays 0, so the final call below gets
  // the start of the buffer.
  if (!plaintext.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), o, &len, u(plaintext),
                                static_cast<int>(plaintext.size())),
              1);
  }
  // The final call adds no ciphertext bytes in GCM but completes the tag, so it must come before
  // the tag is fetched. It also overwrites len, which is why the tag's offset is computed from the
  // plaintext size.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), o + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                o + plaintext.size()),
            1);
  return out;
}

// Reads one public coordinate as a big-endian integer without leading zero bytes. BN_num_bytes
// counts significant bytes only, so a coordinate whose top byte is zero comes out 31 bytes long or
// shorter.
std::string MinimalCoordinate(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then this function's to free.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The server's half of an exchange: its own key pair, the client's public
// point as received on the wire, and the padded 32-byte X of the shared
// point.
struct ServerSide {
  TestPkey key;
  std::string x, y;      // the server's public point, minimal big-endian
  std::string shared32;  // X of the shared point, padded to 32 bytes
};

// Generates a new server key, rebuilds the client's point from its minimal coordinates and derives
// the shared X from the two. Each client coordinate must be at most 32 bytes, or the offsets
// computed below would wrap around.
ServerSide ReferenceServer(std::string_view client_x,
                           std::string_view client_y) {
  ServerSide s;
  s.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_NE(s.key, nullptr);
  s.x = MinimalCoordinate(s.key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  s.y = MinimalCoordinate(s.key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);

  // Uncompressed point encoding: the byte 4, then X and Y at 32 bytes each, 65 in total.
  std::string point(65, '\0');
  point[0] = 4;
  // Right-aligns X in its field, so the zeros already in the buffer act as padding. A 32-byte X
  // starts at offset 1; a 31-byte X starts at offset 2 and leaves byte 1 zero.
  point.replace(1 + 32 - client_x.size(), client_x.size(), client_x);
  point.replace(33 + 32 - client_y.size(), client_y.size(), client_y);
  // A writable array because the parameter constructor takes a non-const char pointer. The
  // parameters only point at this array and at the point buffer, so both must live until the key
  // has been built.
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> fctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* client_raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(fctx.get()), 1);
  EXPECT_EQ(
      EVP_PKEY_fromdata(fctx.get(), &client_raw, EVP_PKEY_PUBLIC_KEY, params),
      1);
  // Takes ownership of the raw key so that it is freed on return.
  TestPkey client(client_raw);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, s.key.get(), nullptr),
      &EVP_PKEY_CTX_free);
  // The length passed to the derivation is the buffer's capacity on entry and the number of bytes
  // written on return.
  s.shared32.assign(32, '\0');
  size_t len = s.shared32.size();
  // The context must be initialised for derivation before the peer is set, and the peer must be
  // set before deriving.
  EXPECT_EQ(EVP_PKEY_derive_init(dctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(dctx.get(), client.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive(dctx.get(),
                            reinterpret_cast<unsigned char*>(s.shared32.data()),
                            &len),
            1);
  // OpenSSL returns X padded to the field size, so leading zeros are still present here and a
  // caller that needs the minimal form strips them.
  EXPECT_EQ(len, 32u);
  return s;
}

// ---------------------------------------------------------------------------
// Recorded vectors, made by an independent implementation.

struct Vector {
  // The name and the expected outcome are kept as text; the other fields hold raw bytes already
  // decoded from hex.
  std::string name;
  std::string d, client_x, client_y;
  std::string server_x, server_y, nonce, ciphertext;
  // Empty when the file records null, which the test requires of vectors whose server point is
  // refused, since no secret exists for them.
  std::optional<std::string> shared;
  // Selects the branch the test takes; a string the test does not know is reported as a failure.
  std::string expect;
  std::string plaintext;
};

// A missing field or malformed JSON throws, so a damaged entry ends the test instead of being
// skipped.
std::vector<Vector> LoadVectors() {
  std::ifstream in(KAVO_SOURCE_DIR "/testdata/exchange-vectors.json");
  EXPECT_TRUE(in.good()) << "cannot open testdata/exchange-vectors.json";
  nlohmann::json doc = nlohmann::json::parse(in);
  std::vector<Vector> out;
  for (const auto& v : doc.at("vectors")) {
    Vector x;
    x.name = v.at("name").get<std::string>();
    x.d = Unhex(v.at("client_private_d").get<std::string>());
    x.client_x = Unhex(v.at("client_pub_x_minimal").get<std::string>());
    x.client_y = Unhex(v.at("client_pub_y_minimal").get<std::string>());
    x.server_x = Unhex(v.at("server_pub_x").get<std::string>());
    x.server_y = Unhex(v.at("server_pub_y").get<std::string>());
    x.nonce = Unhex(v.at("nonce").get<std::string>());
    x.ciphertext = Unhex(v.at("encrypted_connect_profile").get<std::string>());
    if (!v.at("shared_secret_minimal").is_null()) {
      x.shared = Unhex(v.at("shared_secret_minimal").get<std::string>());
    }
    x.expect = v.at("expect").get<std::string>();
    // Plaintext is optional in the file and stays empty when absent; the test reads it only for
    // vectors expected to open.
    if (v.contains("plaintext")) {
      x.plaintext = Unhex(v.at("plaintext").get<std::string>());
    }
    out.push_back(std::move(x));
  }
  return out;
}

TEST(ExchangeVectorsTest, EveryRecordedExchangeEndsAsRecorded) {
  const std::vector<Vector> vectors = LoadVectors();
  std::set<std::string> outcomes;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // Recorded before the checks, so vectors that leave the loop early still count towards the set
    // compared at the end.
    outcomes.insert(v.expect);

    absl::StatusOr<KeyPair> pair = KeyPairFromPrivateScalar(v.d);
    ASSERT_TRUE(pair.ok()) << pair.status();
    // What the client sends: minimal big-endian, never padded.
    EXPECT_EQ(Hex(pair->public_x()), Hex(v.client_x));
    EXPECT_EQ(Hex(pair->public_y()), Hex(v.client_y));

    absl::StatusOr<ServerPublicKey> server =
        ParseServerPublicKey(v.server_x, v.server_y);
    // These vectors stop at the server's point: parsing must refuse it, and there is nothing to
    // derive or decrypt afterwards.
    if (v.expect == "failure") {
      EXPECT_FALSE(v.shared.has_value());
      EXPECT_THAT(server, FailsWith(kServerKeyNotOnCurve));
      continue;
    }
    ASSERT_TRUE(server.ok()) << server.status();
    absl::StatusOr<SecretBytes> key = DeriveSharedSecret(*pair, *server);
    ASSERT_TRUE(key.ok()) << key.status();
    ASSERT_TRUE(v.shared.has_value());
    // Compares the minimal form, so a secret with a zero top byte must come out shorter than 32
    // bytes rather than padded.
    EXPECT_EQ(Hex(key->view()), Hex(*v.shared));

    absl::StatusOr<SecretBytes> plaintext =
        Decrypt(v.ciphertext, v.nonce, key->view());
    if (v.expect == "ok") {
      ASSERT_TRUE(plaintext.ok()) << plaintext.status();
      EXPECT_EQ(plaintext->view(), v.plaintext);
    } else if (v.expect == "invalid key size 31") {
      // The key here is the derived secret itself, so this outcome belongs to a shared X with
      // exactly one leading zero byte.
      EXPECT_THAT(plaintext, FailsWith("invalid key size 31"));
    } else if (v.expect == "authentication failure") {
      EXPECT_THAT(plaintext, FailsWith(kAuthenticationFailed));
    } else if (v.expect == "nonce size") {
      EXPECT_THAT(plaintext, FailsWith(absl::StrCat("invalid nonce size ",
                                                    v.nonce.size())));
    } else {
      ADD_FAILURE() << "unknown expectation " << v.expect;
    }
  }
  // Guards against a truncated or replaced data file.
  EXPECT_EQ(outcomes, (std::set<std::string>{"ok", "invalid key size 31",
                                             "authentication failure",
                                             "nonce size", "failure"}));
  EXPECT_GE(vectors.size(), 8u);
}

// ---------------------------------------------------------------------------
// Key pairs

TEST(KeyPairTest, KnownScalarsGiveKnownPoints) {
  struct Case {
    const char* name;
    std::string scalar;
    const char* x;  // expected minimal X, hex
    const char* y;
  };
  // G and -G share their X and differ only in Y, so the last case would catch a wrong sign that X
  // alone cannot show.
  const Case cases[] = {
      {"d=1 gives G", Unhex("01"), kGx, kGy},
      {"d=1 with leading zeros", std::string(40, '\0') + Unhex("01"), kGx, kGy},
      {"d=n-1 gives -G", Unhex(kNMinus1), kGx, kMinusGy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<KeyPair> pair = KeyPairFromPrivateScalar(c.scalar);
    ASSERT_TRUE(pair.ok()) << pair.status();
    EXPECT_EQ(Hex(pair->public_x()), c.x);
    EXPECT_EQ(Hex(pair->public_y()), c.y);
  }
}

TEST(KeyPairTest, ScalarOutsideOneToOrderMinusOneIsRefused) {
  // The cases surround the range 1 to n-1. Reducing modulo n instead of refusing would turn n+1
  // into the valid scalar 1, and the last case is 2^256, one byte longer than the order.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"zero", std::string(32, '\0')},
      {"n", Unhex(kN)},
      {"n+1", Unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc"
                    "632552")},
      {"2^256-1", std::string(32, '\xff')},
      {"33 significant bytes", "\x01" + std::string(32, '\0')},
  };
  for (const auto& [name, scalar] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(KeyPairFromPrivateScalar(scalar),
                FailsWith(kPrivateScalarOutOfRange));
  }
}

TEST(KeyPairTest, FreshPairsDifferAndAreSentMinimal) {
  // 256 pairs: a zero top byte in X or Y turns up with probability ~87%,
  // so a padding fault would very likely show here too.
  std::set<std::string> seen;
  // The 87% follows from 512 coordinates, each with a 1 in 256 chance of a zero top byte: 1 -
  // (255/256)^512 is about 0.865.
  for (int i = 0; i < 256; ++i) {
    absl::StatusOr<KeyPair> pair = GenerateKeyPair();
    ASSERT_TRUE(pair.ok()) << pair.status();
    for (const std::string* c : {&pair->public_x(), &pair->public_y()}) {
      ASSERT_FALSE(c->empty());
      ASSERT_LE(c->size(), 32u);
      EXPECT_NE((*c)[0], '\0') << "coordinate sent with a leading zero byte";
    }
    // The separator keeps the join unambiguous, because minimal coordinates vary in length.
    EXPECT_TRUE(seen.insert(pair->public_x() + "|" + pair->public_y()).second)
        << "a key pair repeated";
    // The point as sent reads back as a point on the curve.
    EXPECT_TRUE(ParseServerPublicKey(pair->public_x(), pair->public_y()).ok());
  }
}

TEST(KeyPairTest, MovedPairKeepsWorking) {
  absl::StatusOr<KeyPair> a = KeyPairFromPrivateScalar(Unhex("02"));
  absl::StatusOr<KeyPair> b = KeyPairFromPrivateScalar(Unhex("03"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Copied before the moves, because b may not be read once its contents have been handed on.
  const std::string bx = b->public_x();
  KeyPair moved = std::move(*b);
  *a = std::move(moved);  // frees a's key, takes b's
  EXPECT_EQ(a->public_x(), bx);
  absl::StatusOr<ServerPublicKey> g =
      ParseServerPublicKey(Unhex(kGx), Unhex(kGy));
  ASSERT_TRUE(g.ok());
  // With G as the peer, the shared X equals the X of the pair's own public point. This shows that
  // the private key moved along with the stored coordinates: a's old scalar 2 would give a
  // different X.
  absl::StatusOr<SecretBytes> s = DeriveSharedSecret(*a, *g);  // 3*G
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->view(), bx);
}

// ---------------------------------------------------------------------------
// Server points

TEST(ServerPublicKeyTest, ReadsCoordinatesOfAnyLengthAndRefusesNonPoints) {
  struct Case {
    const char* name;
    std::string x, y;
    bool on_curve;
  };
  const std::string pad(40, '\0');
  // Both spellings of X = 0 must reach the same point. The pair (0, 0) is refused because the
  // curve's constant term is not zero.
  const Case cases[] = {
      {"G", Unhex(kGx), Unhex(kGy), true},
      {"G with 40 leading zero bytes", pad + Unhex(kGx), pad + Unhex(kGy),
       true},
      {"-G", Unhex(kGx), Unhex(kMinusGy), true},
      {"X = 0 as an empty field", "", Unhex(kY0), true},
      {"X = 0 as one zero byte", std::string(1, '\0'), Unhex(kY0), true},
      {"Y off by one", Unhex(kGx), Unhex(kGyPlus1), false},
      {"both empty", "", "", false},
      {"Y empty", Unhex(kGx), "", false},
      // p is congruent to 0: reducing instead of refusing would accept it.
      {"X = p", Unhex(kP), Unhex(kY0), false},
      {"X = 2^256-1", std::string(32, '\xff'), Unhex(kGy), false},
      {"X with 33 significant bytes", "\x01" + Unhex(kGx), Unhex(kGy), false},
      {"Y = p", Unhex(kGx), Unhex(kP), false},
  };
  // With d = 1 the shared secret is the server point's own X, minimal: this
  // checks that the accepted point is the one that was sent.
  absl::StatusOr<KeyPair> one = KeyPairFromPrivateScalar(Unhex("01"));
  ASSERT_TRUE(one.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ServerPublicKey> p = ParseServerPublicKey(c.x, c.y);
    if (!c.on_curve) {
      EXPECT_THAT(p, FailsWith(kServerKeyNotOnCurve));
      EXPECT_EQ(p.status().code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.status();
    absl::StatusOr<SecretBytes> s = DeriveSharedSecret(*one, *p);
    ASSERT_TRUE(s.ok()) << s.status();
    // Strips leading zero bytes to get the expected minimal X. For G with 40 zeros the search
    // returns 40. For a single zero byte it finds nothing and returns npos, which std::min cuts to
    // the length 1, giving an empty string; substr would throw on npos itself.
    const std::string x =
        c.x.substr(std::min(c.x.find_first_not_of('\0'), c.x.size()));
    EXPECT_EQ(Hex(s->view()), Hex(x));
  }
}

// An X of zero has no significant bytes, so its minimal form is empty. Derivation still succeeds,
// and it is the key size check in decryption that refuses it.
TEST(ServerPublicKeyTest, SharedXOfZeroIsAnEmptyKeyThatDecryptRefuses) {
  absl::StatusOr<KeyPair> one = KeyPairFromPrivateScalar(Unhex("01"));
  absl::StatusOr<ServerPublicKey> p = ParseServerPublicKey("", Unhex(kY0));
  ASSERT_TRUE(one.ok() && p.ok());
  absl::StatusOr<SecretBytes> s = DeriveSharedSecret(*one, *p);
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(s->view(), IsEmpty());
  EXPECT_THAT(Decrypt(RandomBytes(32), RandomBytes(12), s->view()),
              FailsWith("invalid key size 0"));
}

// ---------------------------------------------------------------------------
// Decryption

// Published AES-GCM test cases (12-byte IV, no additional data) for each key
// size: they pin the key length to the AES variant.
TEST(DecryptTest, PublishedGcmCasesForEachKeySize) {
  // The first 16 and 24 bytes of this key are the keys for the two smaller AES variants.
  const std::string kKey =
      Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string kIv = Unhex("cafebabefacedbaddecaf888");
  const std::string kPlain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  // Each entry is the 64-byte ciphertext followed by its 16-byte tag, 80 bytes in all.
  const std::pair<size_t, const char*> cases[] = {
      {16,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {24,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
       "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256"
       "9924a7c8587336bfb118024db8674a14"},
      {32,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& [size, sealed] : cases) {
    SCOPED_TRACE(size);
    absl::StatusOr<SecretBytes> p =
        Decrypt(Unhex(sealed), kIv, std::string_view(kKey).substr(0, size));
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(Hex(p->view()), Hex(kPlain));
  }
}

TEST(DecryptTest, RoundTripsEveryKeySizeAndLength) {
  for (size_t key_size : {16, 24, 32}) {
    // The lengths cover no data, both sides of the 16-byte AES block boundary, and many blocks.
    for (size_t length : {0, 1, 15, 16, 17, 4096}) {
      SCOPED_TRACE(absl::StrCat("key ", key_size, " length ", length));
      const std::string key = RandomBytes(key_size);
      const std::string nonce = RandomBytes(12);
      const std::string plain = RandomBytes(length);
      absl::StatusOr<SecretBytes> p =
          Decrypt(ReferenceEncrypt(plain, nonce, key), nonce, key);
      ASSERT_TRUE(p.ok()) << p.status();
      EXPECT_EQ(p->view(), plain);
      EXPECT_THAT(p->view(), SizeIs(length));
    }
  }
}

TEST(DecryptTest, MalformedInputsFailInTheDocumentedOrder) {
  struct Case {
    // Lengths only; the contents are random. Where both sizes are valid and the input has at least
    // 16 bytes, a random tag would verify with a chance of about 1 in 2^128.
    size_t key, nonce, input;
    std::string text;
    absl::StatusCode code;
  };
  const auto kArg = absl::StatusCode::kInvalidArgument;
  const auto kAuth = absl::StatusCode::kDataLoss;
  const std::string kAuthText(kAuthenticationFailed);
  // The first row has a wrong key size, a wrong nonce size and a short input together, so its
  // message shows which check runs first. The row with 32, 11 and 5 does the same for the nonce
  // against the input.
  const Case cases[] = {
      // The key size is checked first, whatever else is wrong.
      {31, 11, 5, "invalid key size 31", kArg},
      {0, 12, 64, "invalid key size 0", kArg},
      {15, 12, 64, "invalid key size 15", kArg},
      {17, 12, 64, "invalid key size 17", kArg},
      {33, 12, 64, "invalid key size 33", kArg},
      {64, 12, 64, "invalid key size 64", kArg},
      // Then the nonce, before any decryption.
      {32, 11, 5, "invalid nonce size 11", kArg},
      {32, 13, 64, "invalid nonce size 13", kArg},
      {16, 0, 64, "invalid nonce size 0", kArg},
      {24, 16, 64, "invalid nonce size 16", kArg},
      // Then the input: shorter than a tag, or a tag that does not verify.
      {32, 12, 0, kAuthText, kAuth},
      {32, 12, 15, kAuthText, kAuth},
      {32, 12, 16, kAuthText, kAuth},
      {16, 12, 100, kAuthText, kAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        absl::StrCat("key ", c.key, " nonce ", c.nonce, " input ", c.input));
    absl::StatusOr<SecretBytes> p =
        Decrypt(RandomBytes(c.input), RandomBytes(c.nonce), RandomBytes(c.key));
    EXPECT_THAT(p, FailsWith(c.text));
    EXPECT_EQ(p.status().code(), c.code);
  }
}

TEST(DecryptTest, AnyChangedByteFailsAuthentication) {
  const std::string key = RandomBytes(32);
  const std::string nonce = RandomBytes(12);
  // The plaintext is 15 bytes, so the sealed string is 31: bytes 0 to 14 are ciphertext and 15 to
  // 30 are the tag.
  const std::string sealed = ReferenceEncrypt("client\ndev tun\n", nonce, key);
  // Confirms that the unchanged input opens; otherwise the failures expected below would prove
  // nothing.
  ASSERT_TRUE(Decrypt(sealed, nonce, key).ok());

  struct Input {
    const char* name;
    // Points at the original string and also identifies it: the loop compares this address to
    // decide which copy to change.
    const std::string* bytes;
  };
  for (const Input& in : {Input{"ciphertext and tag", &sealed},
                          Input{"nonce", &nonce}, Input{"key", &key}}) {
    for (size_t i = 0; i < in.bytes->size(); ++i) {
      // Flips the lowest and the highest bit of each byte in turn.
      for (char flip : {'\x01', '\x80'}) {
        // The mask prints the second flip as 128 even where char is signed and its value would be
        // -128.
        SCOPED_TRACE(absl::StrCat(in.name, " byte ", i, " xor ",
                                  static_cast<int>(flip & 0xff)));
        // Fresh copies on each pass, so exactly one bit differs from the valid input.
        std::string s = sealed, n = nonce, k = key;
        std::string& target = in.bytes == &sealed  ? s
                              : in.bytes == &nonce ? n
                                                   : k;
        target[i] ^= flip;
        EXPECT_THAT(Decrypt(s, n, k), FailsWith(kAuthenticationFailed));
      }
    }
  }
  // The last 16 bytes are taken as the tag, so dropping or adding a byte at the end moves the
  // split: 30 bytes are read as 14 of ciphertext and a misaligned tag. The tag-only case keeps the
  // true tag but loses the ciphertext it covers.
  const std::pair<const char*, std::string> reshaped[] = {
      {"last byte dropped", sealed.substr(0, sealed.size() - 1)},
      {"byte appended", sealed + "x"},
      {"first byte dropped", sealed.substr(1)},
      {"tag only", sealed.substr(sealed.size() - 16)},
  };
  for (const auto& [name, input] : reshaped) {
    SCOPED_TRACE(name);
    EXPECT_THAT(Decrypt(input, nonce, key), FailsWith(kAuthenticationFailed));
  }
}

TEST(DecryptTest, TagOnlyInputWithValidTagGivesEmptyPlaintext) {
  const std::string key = RandomBytes(24);
  const std::string nonce = RandomBytes(12);
  const std::string sealed = ReferenceEncrypt("", nonce, key);
  // Makes sure the input really is a bare tag before testing how it opens.
  ASSERT_THAT(sealed, SizeIs(16));
  absl::StatusOr<SecretBytes> p = Decrypt(sealed, nonce, key);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_TRUE(p->empty());
}

// ---------------------------------------------------------------------------
// Whole exchange against an independent server

TEST(ExchangeRoundTripTest, ClientOpensWhatAnIndependentServerSealed) {
  int opened = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    absl::StatusOr<KeyPair> client = GenerateKeyPair();
    ASSERT_TRUE(client.ok()) << client.status();
    // The server sees only the two public coordinates, as it would over the wire, and reaches the
    // shared X by its own derivation.
    ServerSide server = ReferenceServer(client->public_x(), client->public_y());
    // The helper's expectations are non-fatal, so this stops the test before a half-built server
    // is used.
    ASSERT_FALSE(HasFailure());

    const std::string nonce = RandomBytes(12);
    const std::string profile = RandomBytes(100 + i);
    // The server's key is the minimal form of X as well.
    std::string_view key(server.shared32);
    while (!key.empty() && key[0] == '\0') key.remove_prefix(1);
    // A full-length X serves directly as an AES-256 key; with a zero top byte the minimal form is
    // shorter than that.
    const bool usable = key.size() == 32;
    // In the short case the padded form is used so that the reference cipher still gets 32 key
    // bytes. What it seals does not matter then, because decryption must refuse the key's size
    // before it looks at the tag.
    const std::string sealed =
        ReferenceEncrypt(profile, nonce, usable ? key : server.shared32);

    // Server coordinates arrive padded on every other round.
    const std::string pad = i % 2 ? std::string(1, '\0') : "";
    // The extra zero byte can make a coordinate 33 bytes long, which must read as the same
    // integer.
    absl::StatusOr<ServerPublicKey> p =
        ParseServerPublicKey(pad + server.x, pad + server.y);
    ASSERT_TRUE(p.ok()) << p.status();
    absl::StatusOr<SecretBytes> secret = DeriveSharedSecret(*client, *p);
    ASSERT_TRUE(secret.ok()) << secret.status();
    EXPECT_EQ(Hex(secret->view()), Hex(key));

    absl::StatusOr<SecretBytes> opened_profile =
        Decrypt(sealed, nonce, secret->view());
    if (usable) {
      ASSERT_TRUE(opened_profile.ok()) << opened_profile.status();
      EXPECT_EQ(opened_profile->view(), profile);
      ++opened;
    } else {
      // About one round in 256: X has a zero top byte.
      EXPECT_THAT(opened_profile,
                  FailsWith(absl::StrCat("invalid key size ", key.size())));
    }
  }
  // Keeps the test from passing mainly through the refusal branch. Short secrets come up about
  // 0.16 times in 40 rounds, and it would take ten of them to miss this bound.
  EXPECT_GT(opened, 30);
}

// ---------------------------------------------------------------------------
// SecretBytes

TEST(SecretBytesTest, MovesLeaveTheSourceEmpty) {
  SecretBytes a(std::vector<uint8_t>{1, 2, 3});
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.view(), std::string_view("\x01\x02\x03", 3));

  // Starts with contents of its own, so the assignment below has to replace an existing buffer and
  // not just fill an empty one.
  SecretBytes c(std::vector<uint8_t>{9});
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), std::string_view("\x01\x02\x03", 3));
}

}  // namespace
}  // namespace kavo::exchange
