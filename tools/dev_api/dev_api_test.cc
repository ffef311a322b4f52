/*
 * Checks the development server at three depths: the sealing function alone, the server in process
 * over real gRPC calls, and the built program run as a child process. A client-side key agreement
 * and decryption come first and are proved against fixed vectors, because the later tests open
 * sealed profiles with them. The DevApiTest fixture starts a fresh server for each test and
 * catches the one-time codes that would go out by SMS. For the program tests, Spawn, Readable,
 * ReadSome and CloseFd exist once per system, and ReadLine, ReadAll and WaitExit build on them.
 */
#include <grpcpp/grpcpp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "platform/elevation.h"
#include "tests/support/win32_child.h"
#include "tools/dev_api/demo_profile.h"
#include "tools/dev_api/dev_api_server.h"
#include "tools/dev_api/profile_sealer.h"

#ifndef _WIN32
// POSIX leaves the declaration of this variable to the program. Spawn passes it on so that the
// child gets the test's environment.
extern char** environ;
#endif

namespace kavo::dev_api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns a call that hangs into a failed test instead of a test run that does not end.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// The whole text matches the ECMAScript expression `pattern` (GoogleTest's
// own expressions have no brackets or counts on Windows).
MATCHER_P(FullyMatches, pattern, std::string("matches ") + pattern) {
  // regex_match demands that the whole text fits, unlike regex_search, so "[0-9]{6}" refuses seven
  // digits.
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// ---------------------------------------------------------------------------
// The client's half of the key agreement, written here from the exchange's
// conventions and not taken from the server: a P-256 key pair whose public
// coordinates go out as minimal big-endian bytes, and an opener that takes
// the minimal big-endian X of d·P as the AES-GCM key, the last 16 bytes as
// the tag, and empty additional data.

struct PkeyFree {
  // These deleters let unique_ptr free the OpenSSL objects on every way out, including the early
  // returns of OpenProfile.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Strips leading zero bytes: 00 00 05 becomes 05, and input of nothing but zero bytes becomes
// empty.
std::string Minimal(std::string_view v) {
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  return std::string(v);
}

std::string Hex(std::string_view hex) {
  return absl::HexStringToBytes(absl::string_view(hex.data(), hex.size()));
}

// The pointer carries no length and keeps nothing alive: the viewed bytes must outlast the OpenSSL
// call, and their size is passed separately.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Owns its key, so it can be moved but not copied; x and y are the bytes a request sends.
struct ClientKey {
  Pkey key;
  std::string x;  // minimal big-endian
  std::string y;
};

ClientKey NewClientKey() {
  ClientKey client;
  client.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_NE(client.key, nullptr);
  // An uncompressed P-256 point: the marker byte 0x04, then 32 bytes of X and 32 of Y. That is why
  // X starts at offset 1 and Y at offset 33 below.
  unsigned char point[65];
  size_t size = 0;
  EXPECT_EQ(
      EVP_PKEY_get_octet_string_param(client.key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      point, sizeof point, &size),
      1);
  EXPECT_EQ(size, 65u);
  EXPECT_EQ(point[0], 0x04);
  // The exported coordinates have a fixed width, so their leading zero bytes must go before they
  // match the form used in the exchange.
  client.x = Minimal(std::string_view(reinterpret_cast<char*>(point) + 1, 32));
  client.y = Minimal(std::string_view(reinterpret_cast<char*>(point) + 33, 32));
  return client;
}

// A private-only key from the big-endian scalar d.
Pkey PrivateKey(std::string_view d) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(
      OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(
      BN_bin2bn(U(d), static_cast<int>(d.size()), nullptr), BN_free);
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                  "prime256v1", 0);
  // The builder only refers to the number and copies it in OSSL_PARAM_BLD_to_param, so scalar has
  // to live until then.
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  // No public point is supplied: the key agreement needs just this scalar and the other side's
  // point.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()),
            1);
  return Pkey(key);
}

// Rebuilds the server's point, derives the shared X with the client's private key, and decrypts
// with its minimal form as the key. The status tells the stages apart: InvalidArgument for
// unusable input or key size, Internal for a failed agreement, DataLoss when the tag does not
// match.
absl::StatusOr<std::string> OpenProfile(EVP_PKEY* client,
                                        std::string_view server_x,
                                        std::string_view server_y,
                                        std::string_view nonce,
                                        std::string_view sealed) {
  const std::string x = Minimal(server_x);
  const std::string y = Minimal(server_y);
  // Must come before the offsets below: with 34 bytes, 33 - x.size() would wrap around to a huge
  // position.
  if (x.size() > 32 || y.size() > 32) {
    return absl::InvalidArgumentError("server coordinate too long");
  }
  std::string point(65, '\0');
  point[0] = 0x04;
  // Each coordinate is aligned to the right end of its 32-byte field. An X of 31 bytes goes to
  // offset 2 and leaves byte 1 zero; a Y of 31 bytes goes to offset 34.
  point.replace(33 - x.size(), x.size(), x);
  point.replace(65 - y.size(), y.size(), y);
  // A writable array, because the parameter constructor takes a non-const pointer. The length 0
  // given with it means that the text ends at its zero byte.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // Importing the point also checks that it lies on the curve, so bad coordinates end here and not
  // in the key agreement.
  if (EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return absl::InvalidArgumentError("server point not on P-256");
  }
  Pkey server(raw);

  PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, client, nullptr));
  // The derivation gives X at the full field width of 32 bytes, leading zeros included; any other
  // size is treated as a failure.
  std::string shared(32, '\0');
  size_t size = shared.size();
  if (EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), server.get()) != 1 ||
      EVP_PKEY_derive(derive.get(),
                      reinterpret_cast<unsigned char*>(shared.data()),
                      &size) != 1 ||
      size != 32) {
    return absl::InternalError("key agreement failed");
  }
  // One leading zero byte leaves 31 bytes, which is no AES key size, and the open fails below.
  // This is how the tests notice a sealer that lets such a server key through.
  const std::string key = Minimal(shared);
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (cipher == nullptr) {
    return absl::InvalidArgumentError("invalid key size " +
                                      std::to_string(key.size()));
  }
  // The cipher reads 12 nonce bytes through a bare pointer, so a shorter nonce would be read past
  // its end.
  if (nonce.size() != 12) return absl::InvalidArgumentError("nonce size");
  // Anything shorter than the tag cannot be split, and the subtraction in the next line would wrap
  // around.
  if (sealed.size() < 16) return absl::DataLossError("authentication failure");
  // GCM adds no padding, so everything before the tag is ciphertext as long as the plaintext: 31
  // sealed bytes are 15 of profile and 16 of tag.
  const std::string_view body = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(body.size(), '\0');
  int n = 0;
  int tail = 0;
  // The order matters: the tag is set before the final step, and that step is the one that
  // verifies it. Until it succeeds, plain holds unverified bytes, so it is returned only after the
  // whole chain. No additional data is fed in, which matches a sealer that uses none.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(),
                        reinterpret_cast<unsigned char*>(plain.data()), &n,
                        U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(),
                          reinterpret_cast<unsigned char*>(plain.data()) + n,
                          &tail) != 1) {
    return absl::DataLossError("authentication failure");
  }
  return plain;
}

absl::StatusOr<std::string> OpenReply(EVP_PKEY* client,
                                      const pb::ConnectProfileResponse& reply) {
  // Without this check an absent key would read as two empty coordinates and fail later with a
  // less telling message.
  if (!reply.has_server_pub_key()) {
    return absl::InvalidArgumentError("no server_pub_key");
  }
  return OpenProfile(client, reply.server_pub_key().x(),
                     reply.server_pub_key().y(), reply.nonce(),
                     reply.encrypted_connect_profile());
}

// The opener is checked against vectors made by an independent
// implementation, so the server tests below hold the server to the
// exchange's conventions and not merely to this file's reading of them.
TEST(ClientOpenerTest, OpensIndependentVectors) {
  const std::string plaintext = Hex(
      "636c69656e740a6465762074756e0a70726f746f207564700a72656d6f74652076706e2e"
      "6578616d706c652e7465737420313139340a3c63613e0a2d2d2d2d2d424547494e204345"
      "5254494649434154452d2d2d2d2d0a4d4949422e2e2e0a2d2d2d2d2d454e442043455254"
      "494649434154452d2d2d2d2d0a3c2f63613e0a");
  // All fields but the name are hex text, decoded where they are used.
  struct Vector {
    const char* name;
    const char* d;
    const char* server_x;
    const char* server_y;
    const char* nonce;
    const char* sealed;
  };
  const Vector vectors[] = {
      {"ok", "663ce66caa40c1576ebc60da8ec3dc6f59fcd14dcdc0c6eb0266eec91628b5cd",
       "64bb8be319949184776127c5a7eaa14762ee8e680c1b6c834e57cd3c42244a4b",
       "fcf840fc0cf421facf0dcaf1f9956e94e9c1a2e82b34f1c82d26b291da6763fc",
       "e3bc3a3eaec08da86207acb5",
       "96bedf0456504fe475be49e3cef5a21ef0f1d4c98986c152734157735744957193d4be"
       "dd8682928d162684de4c74477260f13e8e68701b1855c96362ebb7e187e63d904f127e"
       "b60a9136d2b6953f0d385cbe9cce7636c3ac5e5f09be4011a925956f068184c04d3f28"
       "5693c4f1399b83f9d6924e6eff18f2777f6870c1eb9697d7d70e4fda6135295a00a725"
       "7f95e9"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    Pkey client = PrivateKey(Hex(v.d));
    absl::StatusOr<std::string> opened =
        OpenProfile(client.get(), Hex(v.server_x), Hex(v.server_y),
                    Hex(v.nonce), Hex(v.sealed));
    // Asserted rather than expected, because reading the value of a failed StatusOr in the next
    // line would end the program.
    ASSERT_TRUE(opened.ok()) << opened.status();
    EXPECT_EQ(*opened, plaintext);

    // One changed byte of the sealed profile must not open.
    std::string tampered = Hex(v.sealed);
    // Byte 3 belongs to the ciphertext, not to the tag at the end. The tag covers the ciphertext,
    // so flipping a single bit is enough to break it.
    tampered[3] ^= 0x01;
    EXPECT_FALSE(OpenProfile(client.get(), Hex(v.server_x), Hex(v.server_y),
                             Hex(v.nonce), tampered)
                     .ok());
  }
}

// ---------------------------------------------------------------------------
// The sealer alone.

TEST(SealProfileTest, EveryReplyOpensWithTheMinimalSharedX) {
  // The minimal X of the shared point has 31 bytes once in about 256 server
  // keys; a sealer that does not replace such a key fails this loop with
  // near certainty (1 - (255/256)^1500 > 99.7%).
  ClientKey client = NewClientKey();
  std::set<std::string> server_points;
  std::set<std::string> nonces;
  for (int i = 0; i < 1500; ++i) {
    // A different text each time, so that a result left over from an earlier round would not pass.
    const std::string profile = "profile " + std::to_string(i);
    absl::StatusOr<SealedProfile> sealed =
        SealProfile(client.x, client.y, profile);
    ASSERT_TRUE(sealed.ok()) << sealed.status();
    // The server's coordinates go out minimal, like the client's.
    ASSERT_LE(sealed->server_x.size(), 32u);
    // The minimal form of zero is empty and has to pass. The emptiness test comes first because
    // [0] on an empty string reads the terminating zero byte, which would look like a leading
    // zero.
    ASSERT_TRUE(sealed->server_x.empty() || sealed->server_x[0] != '\0');
    ASSERT_TRUE(sealed->server_y.empty() || sealed->server_y[0] != '\0');
    absl::StatusOr<std::string> opened =
        OpenProfile(client.key.get(), sealed->server_x, sealed->server_y,
                    sealed->nonce, sealed->ciphertext_and_tag);
    ASSERT_TRUE(opened.ok()) << "exchange " << i << ": " << opened.status();
    ASSERT_EQ(*opened, profile);
    // A set drops repeats, so a final size of 1500 means that no two exchanges shared a server
    // point; the nonces are counted the same way.
    server_points.insert(sealed->server_x + sealed->server_y);
    nonces.insert(sealed->nonce);
  }
  // A fresh server key and nonce for every exchange.
  EXPECT_EQ(server_points.size(), 1500u);
  EXPECT_EQ(nonces.size(), 1500u);
}

TEST(SealProfileTest, ClientCoordinatesAreReadAtAnyLength) {
  // A client whose X has a zero top byte sends 31 bytes; padding with zero
  // bytes (33 bytes, say) names the same point.
  ClientKey short_x;
  // A new ClientKey has an empty x, so the loop runs at least once. About one key in 256 fits, so
  // 20,000 tries all miss with a chance of roughly e^-78; the assertion after the loop covers that
  // case.
  for (int i = 0; i < 20000 && short_x.x.size() != 31; ++i) {
    short_x = NewClientKey();
  }
  ASSERT_EQ(short_x.x.size(), 31u);
  ClientKey other = NewClientKey();
  struct Case {
    const char* name;
    // A pointer, because a ClientKey cannot be copied and two of the cases use the same key.
    ClientKey* client;
    std::string x;
    std::string y;
  };
  // Each case names a point whose private key the test holds, so opening the result proves that
  // the sealer read the right point. The last case fills up to 33 bytes: a 32-byte coordinate gets
  // one zero byte, a 31-byte one gets two.
  const Case cases[] = {
      {"x of 31 bytes", &short_x, short_x.x, short_x.y},
      {"x padded to 32 bytes", &short_x, std::string(1, '\0') + short_x.x,
       short_x.y},
      {"both padded to 33 bytes", &other,
       std::string(33 - other.x.size(), '\0') + other.x,
       std::string(33 - other.y.size(), '\0') + other.y},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<SealedProfile> sealed = SealProfile(c.x, c.y, "profile");
    ASSERT_TRUE(sealed.ok()) << sealed.status();
    absl::StatusOr<std::string> opened =
        OpenProfile(c.client->key.get(), sealed->server_x, sealed->server_y,
                    sealed->nonce, sealed->ciphertext_and_tag);
    ASSERT_TRUE(opened.ok()) << opened.status();
    EXPECT_EQ(*opened, "profile");
  }
}

TEST(SealProfileTest, EmptyProfileIsTagOnly) {
  ClientKey client = NewClientKey();
  absl::StatusOr<SealedProfile> sealed = SealProfile(client.x, client.y, "");
  ASSERT_TRUE(sealed.ok()) << sealed.status();
  // GCM ciphertext is as long as its plaintext, here zero bytes, which leaves the 16-byte tag.
  EXPECT_EQ(sealed->ciphertext_and_tag.size(), 16u);
  absl::StatusOr<std::string> opened =
      OpenProfile(client.key.get(), sealed->server_x, sealed->server_y,
                  sealed->nonce, sealed->ciphertext_and_tag);
  ASSERT_TRUE(opened.ok()) << opened.status();
  EXPECT_EQ(*opened, "");
}

// ---------------------------------------------------------------------------
// The demo profile.

TEST(DemoProfileTest, IsAClientProfileThatTouchesNoFileAndRunsNothing) {
  // Directives that run a program, load code, or name a file to read or
  // write. Certificates and keys must come as inline <...> blocks.
  const std::set<std::string> forbidden = {"up",
                                           "down",
                                           "route-up",
                                           "route-pre-down",
                                           "ipchange",
                                           "tls-verify",
                                           "client-connect",
                                           "client-disconnect",
                                           "learn-address",
                                           "auth-user-pass-verify",
                                           "plugin",
                                           "script-security",
                                           "setenv",
                                           "log",
                                           "log-append",
                                           "status",
                                           "management",
                                           "config",
                                           "daemon",
                                           "writepid",
                                           "cd",
                                           "chroot",
                                           "askpass",
                                           "auth-user-pass",
                                           "ca",
                                           "cert",
                                           "key",
                                           "pkcs12",
                                           "dh",
                                           "crl-verify",
                                           "tls-auth",
                                           "tls-crypt",
                                           "extra-certs",
                                           "secret",
                                           "replay-persist",
                                           "iproute",
                                           "tmp-dir"};
  // The braces matter: with parentheses this line would declare a function named lines.
  std::istringstream lines{std::string(DemoProfile())};
  std::string line;
  std::vector<std::string> directives;
  bool inline_block = false;
  while (std::getline(lines, line)) {
    // Blank lines and comments are no directives. The emptiness test also makes line[0] below a
    // real character.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '<') {
      // "<ca>" has 'c' in second place and opens a block, "</ca>" has '/' and closes it. The lines
      // between are certificate or key text and must not be read as directives.
      inline_block = line[1] != '/';
      continue;
    }
    if (inline_block) continue;
    // A directive without arguments has no space: find then gives npos, and substr returns the
    // whole line, as for "client".
    const std::string name = line.substr(0, line.find(' '));
    // The bare name is compared, so "ca some-file" would be caught while an inline <ca> block has
    // already been passed over.
    EXPECT_FALSE(forbidden.contains(name)) << line;
    directives.push_back(line);
  }
  EXPECT_FALSE(inline_block) << "an inline block is not closed";
  EXPECT_THAT(directives, testing::Contains("client"));
  EXPECT_THAT(directives, testing::Contains("dev tun"));
  EXPECT_THAT(directives, testing::Contains("remote vpn.example.net 1194 udp"));
  EXPECT_THAT(std::string(DemoProfile()), HasSubstr("<ca>\n-----BEGIN"));
}

// ---------------------------------------------------------------------------
// The server, in process on 127.0.0.1:0.

// Bytes that a text-only path would damage: a zero byte, a high byte, CR LF.
const std::string kTestProfile = std::string("client\r\n\0\xff tail", 15);

// Every test gets its own server on a port the system picks, so accounts and sessions do not leak
// from one test to the next. The helpers build a request, require that the call itself succeeds,
// and return the reply for the test to judge.
class DevApiTest : public testing::Test {
 protected:
  void SetUp() override { StartServer(kTestProfile); }

  // Replaces the running server, so a test can call it again for another profile. With nullopt the
  // default profile of Options stays in place.
  void StartServer(std::optional<std::string> profile) {
    Options options;
    if (profile) options.profile = *profile;
    options.send_one_time_code = [this](std::string_view mobile,
                                        std::string_view code) {
      // The callback runs on a server thread while the test reads on its own, hence the lock. The
      // views are copied because they need not outlive the call.
      std::lock_guard<std::mutex> lock(mu_);
      codes_[std::string(mobile)] = std::string(code);
      ++codes_sent_;
    };
    // Does nothing on the call from SetUp. On a later call it stops the old server, callback
    // included, before the new one starts.
    server_.reset();
    absl::StatusOr<std::unique_ptr<DevApiServer>> server =
        DevApiServer::Start("127.0.0.1", 0, std::move(options));
    // A failed ASSERT leaves just this function, not the test that called it. From SetUp it still
    // keeps the test body from running.
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
    ASSERT_GT(server_->port(), 0);
    stub_ = pb::Kavo::NewStub(grpc::CreateChannel(
        server_->address(), grpc::InsecureChannelCredentials()));
  }

  // One call with a deadline, carrying `jwt` as metadata when given.
  template <typename Request, typename Reply>
  grpc::Status Call(grpc::Status (pb::Kavo::Stub::*method)(grpc::ClientContext*,
                                                           const Request&,
                                                           Reply*),
                    const Request& request, Reply* reply,
                    std::optional<std::string> jwt = std::nullopt) {
    // A client context serves a single call, so each call makes its own.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    // An empty token is sent as an empty value, while nullopt sends no entry; the session test
    // tries both.
    if (jwt) context.AddMetadata("jwt", *jwt);
    return (stub_.get()->*method)(&context, request, reply);
  }

  pb::LoginResponse Login(std::string username, std::string password) {
    pb::LoginReq request;
    request.set_username(std::move(username));
    request.set_password(std::move(password));
    pb::LoginResponse reply;
    grpc::Status status = Call(&pb::Kavo::Stub::Login, request, &reply);
    // Expected, not asserted, because ASSERT macros only compile in functions that return void. On
    // failure the caller gets an empty reply.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  pb::StandardResponse Register(std::string email, std::string mobile,
                                std::string password) {
    pb::RegisterReq request;
    // The names are fixed; RegisterAddsAccountsAndRefusesDuplicates looks for them in the sign-in
    // reply.
    request.set_fname("Alice");
    request.set_lname("Example");
    request.set_email(std::move(email));
    request.set_mobile(std::move(mobile));
    request.set_password(std::move(password));
    pb::StandardResponse reply;
    grpc::Status status = Call(&pb::Kavo::Stub::Register, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  pb::InitiateLoginResponse InitiateLogin(std::string mobile) {
    pb::Username request;
    request.set_mobile(std::move(mobile));
    pb::InitiateLoginResponse reply;
    grpc::Status status = Call(&pb::Kavo::Stub::InitiateLogin, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  pb::LoginResponse LoginValidate(std::string token, std::string code) {
    pb::LoginValidateRequest request;
    request.set_otp(std::move(code));
    // The service does not read the version or the platform; they just fill the request.
    request.set_app_version("0.0.1");
    request.set_platform("MacOS");
    request.set_initiate_login_jwt(std::move(token));
    pb::LoginResponse reply;
    grpc::Status status = Call(&pb::Kavo::Stub::LoginValidate, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // Returns the status unchecked, unlike the helpers above, since some callers expect the call to
  // fail.
  grpc::Status GetConnectProfile(const ClientKey& client,
                                 std::optional<std::string> jwt,
                                 pb::ConnectProfileResponse* reply) {
    pb::ConnectProfileReq request;
    request.mutable_client_pub_key()->set_x(client.x);
    request.mutable_client_pub_key()->set_y(client.y);
    return Call(&pb::Kavo::Stub::GetConnectProfile, request, reply,
                std::move(jwt));
  }

  std::string SentCode(const std::string& mobile) {
    std::lock_guard<std::mutex> lock(mu_);
    // A number that was sent nothing gives an empty string. After InitiateLogin has returned, its
    // code is already here, because the server delivers it before it replies.
    return codes_[mobile];
  }

  int CodesSent() {
    std::lock_guard<std::mutex> lock(mu_);
    return codes_sent_;
  }

  // Signs in anew on each call, so two calls give two different session tokens.
  std::string DemoSession() {
    pb::LoginResponse reply =
        Login(std::string(kDemoEmail), std::string(kDemoPassword));
    EXPECT_TRUE(reply.success());
    return reply.jwt();
  }

  // The server's callback uses the mutex, the map and the counter, so they are declared before
  // server_: it is then destroyed, and its running calls ended, while they still exist.
  std::mutex mu_;
  std::map<std::string, std::string> codes_;  // by mobile, the last sent
  int codes_sent_ = 0;
  std::unique_ptr<DevApiServer> server_;
  std::unique_ptr<pb::Kavo::Stub> stub_;
};

// Takes the two fields and not the reply, because the replies are different message types.
// ElementsAre also demands that there is exactly one error.
void ExpectRefused(
    const google::protobuf::RepeatedPtrField<std::string>& errors, bool success,
    std::string_view error) {
  EXPECT_FALSE(success);
  EXPECT_THAT(errors, ElementsAre(std::string(error)));
}

void ExpectDemoUser(const pb::LoginResponse& reply) {
  // Leaves this helper alone when it fails; the calling test goes on.
  ASSERT_TRUE(reply.has_user());
  EXPECT_EQ(reply.user().fname(), kDemoFirstName);
  EXPECT_EQ(reply.user().lname(), kDemoLastName);
  EXPECT_EQ(reply.user().email(), kDemoEmail);
  EXPECT_EQ(reply.user().mobile(), kDemoMobile);
  EXPECT_FALSE(reply.user().id().empty());
}

TEST_F(DevApiTest, LoginChecksCredentials) {
  struct Case {
    const char* username;
    const char* password;
    bool ok;
  };
  // The first three sign in to one account by different spellings or by its mobile number. The
  // others show that the password is compared exactly, that an unknown or empty user name is
  // refused, and that all of these get the same error text.
  const Case cases[] = {
      {"demo@kavo.test", "demo-password", true},
      {"  Demo@KAVO.test ", "demo-password", true},  // e-mail: no case, trimmed
      {"+15550100", "demo-password", true},          // mobile as user name
      {"demo@kavo.test", "demo-passwordx", false},
      {"demo@kavo.test", "DEMO-PASSWORD", false},
      {"demo@kavo.test", "", false},
      {"nobody@kavo.test", "demo-password", false},
      {"", "demo-password", false},
      {"", "", false},
  };
  std::set<std::string> sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.username) + " / " + c.password);
    pb::LoginResponse reply = Login(c.username, c.password);
    if (!c.ok) {
      ExpectRefused(reply.errors(), reply.success(), "invalid credentials");
      // A refusal must not hand out a token or any account data next to its error.
      EXPECT_TRUE(reply.jwt().empty());
      EXPECT_FALSE(reply.has_user());
      continue;
    }
    EXPECT_TRUE(reply.success());
    EXPECT_THAT(reply.errors(), ElementsAre());
    ExpectDemoUser(reply);
    // Opaque and random: 32 bytes in hex, new for every sign-in.
    EXPECT_THAT(reply.jwt(), FullyMatches("[0-9a-f]{64}"));
    // The second member is false when the token was already in the set, which would mean two
    // sign-ins shared a session.
    EXPECT_TRUE(sessions.insert(reply.jwt()).second);
  }
}

TEST_F(DevApiTest, RegisterAddsAccountsAndRefusesDuplicates) {
  pb::StandardResponse added =
      Register("alice@example.test", "+15550111", "alice-password");
  EXPECT_TRUE(added.success());
  EXPECT_THAT(added.errors(), ElementsAre());

  struct Case {
    const char* email;
    const char* mobile;
    const char* password;
    const char* error;
  };
  // Each row breaks a single rule and is otherwise acceptable, so the error can have one cause
  // only. Letter case in the first row and blanks in the first and fourth show that duplicates are
  // found on the normalized form.
  const Case refusals[] = {
      {"ALICE@example.test ", "+15550112", "x",
       "an account with this e-mail already exists"},
      {"demo@kavo.test", "+15550113", "x",
       "an account with this e-mail already exists"},
      {"bob@example.test", "+15550111", "x",
       "an account with this mobile number already exists"},
      {"carol@example.test", " +15550100", "x",
       "an account with this mobile number already exists"},
      {"", "+15550114", "x", "a valid e-mail address is required"},
      {"dave", "+15550115", "x", "a valid e-mail address is required"},
      {"erin@example.test", "", "x", "a mobile number is required"},
      {"frank@example.test", "+15550116", "", "a password is required"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.mobile);
    pb::StandardResponse reply = Register(c.email, c.mobile, c.password);
    ExpectRefused(reply.errors(), reply.success(), c.error);
    // A refused registration leaves no account behind.
    if (*c.email != '\0') {
      EXPECT_FALSE(Login(c.email, c.password).success());
    }
  }

  // The new account signs in by e-mail and by mobile, with its own data, and
  // the refused attempts did not change its password.
  for (const char* username : {"alice@example.test", "+15550111"}) {
    SCOPED_TRACE(username);
    pb::LoginResponse reply = Login(username, "alice-password");
    ASSERT_TRUE(reply.success());
    EXPECT_EQ(reply.user().fname(), "Alice");
    EXPECT_EQ(reply.user().lname(), "Example");
    EXPECT_EQ(reply.user().email(), "alice@example.test");
    EXPECT_EQ(reply.user().mobile(), "+15550111");
    EXPECT_FALSE(reply.jwt().empty());
  }
  // The demo account's password must not open another account.
  EXPECT_FALSE(Login("alice@example.test", "demo-password").success());
  // Accounts are distinct.
  EXPECT_NE(Login("alice@example.test", "alice-password").user().id(),
            Login("demo@kavo.test", "demo-password").user().id());
}

TEST_F(DevApiTest, OneTimeCodeSignsInOnce) {
  pb::InitiateLoginResponse unknown = InitiateLogin("+15559999");
  ExpectRefused(unknown.errors(), unknown.success(),
                "no account with this mobile number");
  // An unknown number must leave no trace: no token in the reply and no code sent.
  EXPECT_TRUE(unknown.initiate_login_jwt().empty());
  EXPECT_EQ(CodesSent(), 0);

  pb::InitiateLoginResponse started = InitiateLogin(std::string(kDemoMobile));
  ASSERT_TRUE(started.success());
  const std::string token = started.initiate_login_jwt();
  const std::string code = SentCode(std::string(kDemoMobile));
  EXPECT_EQ(CodesSent(), 1);
  EXPECT_THAT(token, FullyMatches("[0-9a-f]{64}"));
  ASSERT_THAT(code, FullyMatches("[0-9]{6}"));
  // Has the right form and is sure to be wrong: "000000", unless that happens to be the code sent.
  const std::string wrong_code = code == "000000" ? "000001" : "000000";

  // The initiate token is no session token.
  ClientKey client = NewClientKey();
  pb::ConnectProfileResponse profile;
  EXPECT_EQ(GetConnectProfile(client, token, &profile).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  // One wrong code must not use up the request, as the correct code succeeds further down.
  pb::LoginResponse bad = LoginValidate(token, wrong_code);
  ExpectRefused(bad.errors(), bad.success(), "invalid one-time code");
  EXPECT_TRUE(bad.jwt().empty());
  // The right code under an unknown token is refused for the token. It also does not count as a
  // wrong code for the real request.
  pb::LoginResponse wrong_token = LoginValidate("not-a-token", code);
  ExpectRefused(wrong_token.errors(), wrong_token.success(),
                "unknown or already used login request");

  pb::LoginResponse good = LoginValidate(token, code);
  ASSERT_TRUE(good.success());
  ExpectDemoUser(good);
  EXPECT_THAT(good.jwt(), FullyMatches("[0-9a-f]{64}"));
  // The token from the second step is a full session, accepted where the initiate token was
  // refused.
  EXPECT_TRUE(GetConnectProfile(client, good.jwt(), &profile).ok());

  // The pair is used up.
  pb::LoginResponse replay = LoginValidate(token, code);
  ExpectRefused(replay.errors(), replay.success(),
                "unknown or already used login request");
}

TEST_F(DevApiTest, ASignInSurvivesThreeWrongCodesButNotFour) {
  // Each pass starts its own sign-in, so the count begins at zero again. Three wrong codes leave
  // the request open; the fourth closes it but is still answered as a wrong code, so the closing
  // shows only in the attempt after it.
  for (int wrong : {3, 4}) {
    SCOPED_TRACE(std::to_string(wrong) + " wrong codes");
    pb::InitiateLoginResponse started = InitiateLogin(std::string(kDemoMobile));
    ASSERT_TRUE(started.success());
    const std::string code = SentCode(std::string(kDemoMobile));
    const std::string wrong_code = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < wrong; ++i) {
      pb::LoginResponse bad =
          LoginValidate(started.initiate_login_jwt(), wrong_code);
      ExpectRefused(bad.errors(), bad.success(), "invalid one-time code");
    }
    // The correct code is used here in both passes, so the number of earlier mistakes alone
    // decides the outcome.
    pb::LoginResponse last = LoginValidate(started.initiate_login_jwt(), code);
    if (wrong == 3) {
      EXPECT_TRUE(last.success());
    } else {
      ExpectRefused(last.errors(), last.success(),
                    "unknown or already used login request");
    }
  }
}

TEST_F(DevApiTest, GetConnectProfileNeedsASessionToken) {
  ClientKey client = NewClientKey();
  // No token, an empty one, one of the wrong form, one of the right form that was not issued, and
  // an issued one with a character added. The last shows that the whole token must match and not
  // just its beginning.
  const std::optional<std::string> tokens[] = {std::nullopt, "", "not-a-token",
                                               std::string(64, 'a'),
                                               DemoSession() + "0"};
  for (const std::optional<std::string>& jwt : tokens) {
    SCOPED_TRACE(jwt ? "jwt \"" + *jwt + "\"" : "no jwt");
    pb::ConnectProfileResponse reply;
    grpc::Status status = GetConnectProfile(client, jwt, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    // Holds for both texts the server uses, the one for a missing token and the one for an invalid
    // token.
    EXPECT_THAT(status.error_message(), HasSubstr("session token"));
  }
}

TEST_F(DevApiTest, GetConnectProfileSealsTheProfileForTheCaller) {
  const std::string session = DemoSession();
  std::set<std::string> server_points;
  // One session serves all three rounds, so a token is not used up by a call, while every round
  // brings a new client key.
  for (int i = 0; i < 3; ++i) {
    ClientKey client = NewClientKey();
    pb::ConnectProfileResponse reply;
    grpc::Status status = GetConnectProfile(client, session, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.nonce().size(), 12u);
    // 15 profile bytes and the 16-byte tag make 31.
    EXPECT_EQ(reply.encrypted_connect_profile().size(),
              kTestProfile.size() + 16);
    // The profile must not also travel in the clear.
    EXPECT_TRUE(reply.unencrypted_connect_profile().empty());
    absl::StatusOr<std::string> opened = OpenReply(client.key.get(), reply);
    ASSERT_TRUE(opened.ok()) << opened.status();
    EXPECT_EQ(*opened, kTestProfile);  // byte for byte
    server_points.insert(reply.server_pub_key().x() +
                         reply.server_pub_key().y());

    // Another key cannot open it.
    ClientKey other = NewClientKey();
    // The other key derives another shared X, so the tag check fails, or now and then the key size
    // does; either way nothing opens.
    EXPECT_FALSE(OpenReply(other.key.get(), reply).ok());
  }
  EXPECT_EQ(server_points.size(), 3u);
}

TEST_F(DevApiTest, GetConnectProfileServesTheDemoProfileByDefault) {
  // Replaces the server from SetUp. The session has to be taken after this, because tokens are
  // known only to the server that issued them.
  StartServer(std::nullopt);
  ClientKey client = NewClientKey();
  pb::ConnectProfileResponse reply;
  ASSERT_TRUE(GetConnectProfile(client, DemoSession(), &reply).ok());
  absl::StatusOr<std::string> opened = OpenReply(client.key.get(), reply);
  ASSERT_TRUE(opened.ok()) << opened.status();
  EXPECT_EQ(*opened, DemoProfile());
}

TEST_F(DevApiTest, GetConnectProfileRefusesPointsNotOnTheCurve) {
  const std::string session = DemoSession();
  ClientKey valid = NewClientKey();
  std::string flipped_y = valid.y;
  // For a given X only Y and p - Y lie on the curve. Changing the last bit moves Y by one, which
  // practically never hits the other value.
  flipped_y.back() ^= 0x01;
  // The field prime p: a coordinate must be below it.
  const std::string p =
      Hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  struct Case {
    const char* name;
    // nullopt leaves the key out of the request, which differs from a key whose coordinates are
    // both empty.
    std::optional<std::pair<std::string, std::string>> point;
  };
  const Case cases[] = {
      {"no client_pub_key", std::nullopt},
      {"empty coordinates (0, 0)", std::pair{"", ""}},
      {"(1, 1)", std::pair{"\x01", "\x01"}},
      {"y changed in its last bit", std::pair{valid.x, flipped_y}},
      {"x and y swapped", std::pair{valid.y, valid.x}},
      {"x = p", std::pair{p, valid.y}},
      {"33 bytes without a leading zero", std::pair{"\x01" + valid.x, valid.y}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ConnectProfileReq request;
    // The request is built here and not by the fixture's helper, which would set a key in every
    // case.
    if (c.point) {
      request.mutable_client_pub_key()->set_x(c.point->first);
      request.mutable_client_pub_key()->set_y(c.point->second);
    }
    pb::ConnectProfileResponse reply;
    grpc::Status status =
        Call(&pb::Kavo::Stub::GetConnectProfile, request, &reply, session);
    // The session is valid, so the refusal can only concern the key. The code also has to come
    // through from the sealer unchanged, not as an internal error.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << status.error_message();
    EXPECT_FALSE(status.error_message().empty());
  }
}

// Both calls are made without a session token and must still succeed.
TEST_F(DevApiTest, OtherMethodsAnswer) {
  pb::IsOnPartnerNetworkResponse partner;
  ASSERT_TRUE(
      Call(&pb::Kavo::Stub::IsOnPartnerNetwork, pb::EmptyReq(), &partner).ok());
  EXPECT_TRUE(partner.success());
  EXPECT_FALSE(partner.is_on_partner_etwork());

  pb::Notifications notes;
  ASSERT_TRUE(
      Call(&pb::Kavo::Stub::GetNotifications, pb::EmptyReq(), &notes).ok());
  EXPECT_TRUE(notes.success());
  ASSERT_FALSE(notes.notifications().empty());
  EXPECT_FALSE(notes.notifications(0).title().empty());
}

TEST_F(DevApiTest, SessionsOfConcurrentSignInsAllWork) {
  // Eight calls at once on one connection. Under Wine its completion port
  // now and then hands gRPC a completion for a read that has not finished
  // (WSAGetOverlappedResult answers WSA_IO_INCOMPLETE), which gRPC takes for
  // a failed read: it closes the connection and fails every call on it.
  // Windows queues a completion only once its operation has finished.
  if (platform::RunsUnderWine()) {
    GTEST_SKIP() << "not under Wine: its completion port reports reads that "
                    "have not finished, and gRPC closes the connection";
  }
  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes to its own element without a lock and nothing is moved
  // meanwhile.
  std::vector<std::string> sessions(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied because the loop goes on changing it; the rest is captured by reference
    // and stays valid until the joins below.
    threads.emplace_back([&, i] {
      sessions[i] =
          Login(std::string(kDemoMobile), std::string(kDemoPassword)).jwt();
    });
  }
  // The results may be read only after every thread has ended.
  for (std::thread& t : threads) t.join();
  // Eight different tokens: a repeated one would make the set smaller.
  EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()).size(),
            static_cast<size_t>(kThreads));
  // Uses every token afterwards, so an entry lost while the server recorded several at once would
  // show up here.
  for (const std::string& session : sessions) {
    ClientKey client = NewClientKey();
    pb::ConnectProfileResponse reply;
    EXPECT_TRUE(GetConnectProfile(client, session, &reply).ok());
  }
}

// ---------------------------------------------------------------------------
// The program: command line, start line, one-time code on standard error.

#ifdef _WIN32
const std::string kProgram =
    ::kavo::win32_child::BuiltProgramPath("kavo-dev-api");

// The read ends of the pipes are C runtime descriptors, so that reading is
// written once for both systems.
struct Child {
  HANDLE process = nullptr;
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
};

// A pipe whose write end a child inherits; the read end, kept here, is not
// inherited, so that the pipe ends when the child does.
void ChildPipe(int* read_fd, HANDLE* write) {
  // The attributes apply to both ends, so both start out inheritable, and SetHandleInformation
  // takes that back for the read end.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  EXPECT_TRUE(::CreatePipe(&read, write, &inherit, 0));
  EXPECT_TRUE(::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0));
  *read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY);
}

Child Spawn(const std::vector<std::string>& args) {
  Child child;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  ChildPipe(&child.out, &out);
  ChildPipe(&child.err, &err);
  HANDLE in = ::kavo::win32_child::InheritableNullDevice();
  std::string error;
  child.process = ::kavo::win32_child::StartWin32Program(
      kProgram, args, in, out, err, nullptr, &error);
  EXPECT_NE(child.process, nullptr) << error;
  // The child has its own copies by now. If the write ends stayed open here, the pipes would not
  // end with the child and ReadLine could only time out.
  for (HANDLE h : {in, out, err}) ::CloseHandle(h);
  return child;
}

// Also closes the pipe handle, which _open_osfhandle handed over to the descriptor.
void CloseFd(int fd) { _close(fd); }

// Whether fd has data (or its end) to read within `timeout`: a pipe has no
// poll on Windows, so this looks at it every 10 ms.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  for (;;) {
    DWORD available = 0;
    // Fails once the writer is gone: the read then reports the end.
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
        available > 0) {
      return true;
    }
    // Checked after the look at the pipe, so even a timeout of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ReadSome(int fd, char* buffer, unsigned size) {
  return _read(fd, buffer, size);
}
#else
const std::string kProgram = std::string(KAVO_BINARY_DIR) + "/kavo-dev-api";

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
};

Child Spawn(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  // The flag closes these descriptors when the child program starts, so it does not hold spare
  // ends of its own pipes. The copies made by dup2 below do not carry the flag, so the child's
  // descriptors 1 and 2 stay open.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // argv points into these strings, so all must be complete before the pointers are taken and must
  // stay unchanged until the spawn is done. The program's own path comes first, and a null pointer
  // ends the list.
  std::vector<std::string> all = {kProgram};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, kProgram.c_str(), &actions, nullptr,
                        argv.data(), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write ends closed, reading reports the end once the child has exited.
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

void CloseFd(int fd) { close(fd); }

// Whether fd has data (or its end) to read within `timeout`.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p = {fd, POLLIN, 0};
  // A closed write end also makes poll return a positive count, so the end of input counts as
  // readable. An interrupted poll gives -1, which reads as "not yet", and ReadLine tries again.
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

int ReadSome(int fd, char* buffer, unsigned size) {
  return static_cast<int>(read(fd, buffer, size));
}
#endif  // _WIN32

// The next line from fd, without its line break; nullopt at end of input or
// after `timeout`. `buffer` keeps what was read past the line.
std::optional<std::string> ReadLine(int fd, std::string* buffer,
                                    std::chrono::milliseconds timeout) {
  // One deadline for the whole line: output that trickles in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks at the kept text before reading, so a chunk "a\nb\n" yields "a" now and "b" on the
    // next call without touching the pipe.
    if (size_t nl = buffer->find('\n'); nl != std::string::npos) {
      std::string line = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      // A Windows program's text mode ends its lines in CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Nothing came in time; the next round finds the time used up and returns.
    if (!Readable(fd, left)) continue;
    char chunk[4096];
    const int n = ReadSome(fd, chunk, sizeof chunk);
    // An unfinished last line stays in buffer, where ReadAll picks it up.
    if (n <= 0) return std::nullopt;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

// What is left to read from fd, up to its end or a quiet second.
std::string ReadAll(int fd) {
  std::string all;
  std::string buffer;
  // The quiet second starts anew with every line, so a steady writer is read for as long as it
  // keeps writing. Line ends come back as a plain LF even where the child wrote CR LF.
  while (std::optional<std::string> line =
             ReadLine(fd, &buffer, std::chrono::seconds(1))) {
    all += *line + "\n";
  }
  return all + buffer;
}

// Waits up to `timeout` for the child; its exit code, or -1 (also when it
// had to be killed because it did not end in time).
int WaitExit(const Child& child, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  // The handle is closed after this wait, and on POSIX the wait below reaps the process, so
  // WaitExit may be called once per child.
  const int code =
      ::kavo::win32_child::WaitWin32Program(child.process, timeout);
  ::CloseHandle(child.process);
  return code;
#else
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // With WNOHANG the call returns 0 while the child is still running, so the loop can watch the
  // deadline.
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The second wait blocks until the killed child is gone, so it does not stay behind as a
      // zombie.
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

TEST(DevApiProgramTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* output;  // on stdout for 0, else on stderr
  };
  // Mistakes on the command line exit with 2, failures to start with 1. 65536 is one above the
  // largest port, and "12ab" shows that a number followed by other characters is refused. The host
  // in the last case comes from a range reserved for documentation, so no local interface should
  // have it and binding fails.
  const Case cases[] = {
      {{"--help"}, 0, "usage: kavo-dev-api"},
      {{"--bogus"}, 2, "unknown argument: --bogus"},
      {{"--port"}, 2, "--port needs a value"},
      {{"--port", "65536"}, 2, "--port takes a number"},
      {{"--port=-1"}, 2, "--port takes a number"},
      {{"--port", "12ab"}, 2, "--port takes a number"},
      {{"--profile", testing::TempDir() + "no-such-dir/profile"},
       1,
       "cannot read profile"},
      {{"--host", "203.0.113.1", "--port", "0"}, 1, "cannot listen on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Child child = Spawn(c.args);
    // The output is read after the exit, so it has to fit into the pipe's buffer: a child blocked
    // on a full pipe would run into the timeout.
    EXPECT_EQ(WaitExit(child, std::chrono::seconds(20)), c.exit_code);
    const std::string out = ReadAll(child.out);
    const std::string err = ReadAll(child.err);
    EXPECT_THAT(c.exit_code == 0 ? out : err, HasSubstr(c.output));
    CloseFd(child.out);
    CloseFd(child.err);
  }
}

TEST(DevApiProgramTest, ServesUntilTerminated) {
  // The process id in the name keeps test runs at the same time from using one file.
  const std::string profile_path = testing::TempDir() + "dev_api_profile_" +
#ifdef _WIN32
                                   std::to_string(_getpid()) + ".txt";
#else
                                   std::to_string(getpid()) + ".txt";
#endif
  const std::string profile = "client\nremote test.example.net 1194 udp\n";
  {
    // Binary mode keeps Windows from turning LF into CR LF; the profile is compared byte for byte
    // at the end.
    std::FILE* f = std::fopen(profile_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(profile.data(), 1, profile.size(), f);
    std::fclose(f);
  }
  // Port 0 avoids a clash with other programs, so the start line is the way to learn the real
  // port.
  Child child = Spawn({"--port", "0", "--profile", profile_path});
  std::string out;
  std::string err;
  std::optional<std::string> start =
      ReadLine(child.out, &out, std::chrono::seconds(20));
  ASSERT_TRUE(start.has_value()) << "no start line";
  std::smatch match;
  // The match only points into the text it was made from, so its parts are copied out with str()
  // while start, and later line, still exist.
  ASSERT_TRUE(std::regex_match(
      *start, match,
      std::regex(R"(kavo-dev-api listening on 127\.0\.0\.1:([0-9]+))")))
      << *start;
  const std::string address = "127.0.0.1:" + match[1].str();
  auto stub = pb::Kavo::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  // Makes a new context with its own deadline for each call. Used as a temporary, it lives until
  // the end of the full expression and so through the blocking call.
  auto context = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    return c;
  };

  pb::Username mobile;
  mobile.set_mobile(std::string(kDemoMobile));
  pb::InitiateLoginResponse started;
  ASSERT_TRUE(stub->InitiateLogin(context().get(), mobile, &started).ok());
  ASSERT_TRUE(started.success());
  // The code reaches standard error, as an SMS would reach the phone.
  std::optional<std::string> code;
  const std::regex code_line(R"(one-time code for \+15550100: ([0-9]{6}))");
  std::string err_lines;  // everything the program wrote on stderr
  // Other lines may come before the code; each is kept for the check on the token at the end. The
  // loop stops with a failure when ten seconds pass without a line.
  while (!code) {
    std::optional<std::string> line =
        ReadLine(child.err, &err, std::chrono::seconds(10));
    ASSERT_TRUE(line.has_value()) << "no one-time code line";
    err_lines += *line + "\n";
    if (std::regex_match(*line, match, code_line)) code = match[1].str();
  }
  pb::LoginValidateRequest validate;
  validate.set_otp(*code);
  validate.set_initiate_login_jwt(started.initiate_login_jwt());
  pb::LoginResponse signed_in;
  ASSERT_TRUE(stub->LoginValidate(context().get(), validate, &signed_in).ok());
  ASSERT_TRUE(signed_in.success());

  ClientKey client = NewClientKey();
  pb::ConnectProfileReq request;
  request.mutable_client_pub_key()->set_x(client.x);
  request.mutable_client_pub_key()->set_y(client.y);
  pb::ConnectProfileResponse reply;
  // Held in a variable, unlike the contexts above, because the token has to be added before the
  // call.
  auto authed = context();
  authed->AddMetadata("jwt", signed_in.jwt());
  ASSERT_TRUE(stub->GetConnectProfile(authed.get(), request, &reply).ok());
  absl::StatusOr<std::string> opened = OpenReply(client.key.get(), reply);
  ASSERT_TRUE(opened.ok()) << opened.status();
  // The profile given by --profile replaces the built-in one and arrives unchanged.
  EXPECT_EQ(*opened, profile);

#ifdef _WIN32
  // Windows asks a console program to stop with a console control event,
  // which Wine does not deliver: here the program is ended outright, and
  // only what it wrote is checked.
  ASSERT_TRUE(::TerminateProcess(child.process, 0));
  // The 0 is the exit code passed to TerminateProcess above, so this only shows that the process
  // ended.
  EXPECT_EQ(WaitExit(child, std::chrono::seconds(20)), 0);
#else
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  // The program has to handle the signal and exit by itself; being killed by SIGTERM would give
  // -1.
  EXPECT_EQ(WaitExit(child, std::chrono::seconds(20)), 0);
#endif
  // The session token reached neither output.
  err_lines += err + ReadAll(child.err);
  // Covers all of standard error: the lines read so far, the text left in the buffer, and whatever
  // came until the child ended.
  EXPECT_THAT(err_lines, testing::Not(HasSubstr(signed_in.jwt())));
  // The start line is not part of this text, but the expression above matched it in full, so it
  // cannot hold a token either.
  EXPECT_THAT(out + ReadAll(child.out),
              testing::Not(HasSubstr(signed_in.jwt())));
  CloseFd(child.out);
  CloseFd(child.err);
  std::remove(profile_path.c_str());
}

}  // namespace
}  // namespace kavo::dev_api
