// The remote connection over TLS (API_RPC_TLS): only the configured trust
// lets the connection up, and without it nothing reaches the server.
#include <openssl/pem.h>

#include <cstdio>
#include <functional>
#include <string>

#include "env/env.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lookup/test_server.h"
#include "svc/kavo.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"
#include "tests/support/memory_db.h"

namespace kavo::svc {
namespace {

using ::kavo::lookup::testutil::Identity;
using ::kavo::lookup::testutil::TestPki;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::MemoryDB;
using ::kavo::testing::StderrCapture;
using ::testing::HasSubstr;

// The key is written without a cipher, so no passphrase is needed to load it.
std::string Pem(const Identity& id, bool key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (key) {
    PEM_write_bio_PrivateKey(bio, id.key.get(), nullptr, nullptr, 0, nullptr,
                             nullptr);
  } else {
    PEM_write_bio_X509(bio, id.cert.get());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the bytes must be copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Runs a fake API that speaks only TLS and points env::Var at it. Each test sets APIRPCTLS itself,
// before ConnectToAPIRPC, because a service reads it when it makes its channel. env::Var outlives
// the fixture, hence the reset in TearDown.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back(
        {Pem(pki_.server(), true), Pem(pki_.server(), false)});
    api_.Start(0, grpc::SslServerCredentials(options));
    env::Var.APIRPCServer = "127.0.0.1";
    env::Var.APIRPCPort = std::to_string(api_.port());
  }
  void TearDown() override { env::Var.APIRPCTLS = ""; }

  // Each call uses a new Service, and so a new channel under the current trust setting; only what
  // `db_` stores carries over to the next one.
  bool SignIn() {
    Service s(&db_);
    s.ConnectToAPIRPC();
    return s.Login("ada", "pw-4411");
  }

  TestPki pki_;
  FakeAPI api_;
  MemoryDB db_;
};

TEST_F(TlsTest, ThePinnedCAConnectsAndCarriesTheToken) {
  env::Var.APIRPCTLS = pki_.ca_file();
  ASSERT_TRUE(SignIn());
  // This second service never signs in, so the token it sends can only have come from `db_`.
  Service s(&db_);
  s.ConnectToAPIRPC();
  s.InitiateLogin("+15550100");
  auto calls = api_.CallsOf("InitiateLogin");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].jwt, "session-token-1");
}

TEST_F(TlsTest, AnyOtherTrustFailsBeforeAnythingIsSent) {
  TestPki other;
  // "1" selects the system's store, which does not hold the test CA either.
  for (const std::string& tls : {other.ca_file(), std::string("1")}) {
    SCOPED_TRACE(tls);
    env::Var.APIRPCTLS = tls;
    StderrCapture log;
    EXPECT_FALSE(SignIn());
    EXPECT_THAT(log.Text(),
                HasSubstr("svc::Login() - Error communicating with API RPC - "
                          "rpc error: code = Unavailable desc = "));
  }
  // A plaintext client does not get through either.
  env::Var.APIRPCTLS = "";
  EXPECT_FALSE(SignIn());
  // Covers all three attempts above, since the fixture's server is new for this test.
  EXPECT_THAT(api_.Calls(), ::testing::IsEmpty());
}

// The CA file is read when the service starts; sign-outs and sign-ins
// after that reuse what was read, whatever became of the file.
TEST_F(TlsTest, TheCAFileIsReadOnceAtStart) {
  TestPki other;
  const std::string other_ca = *::kavo::testing::ReadFile(other.ca_file());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { std::remove(path.c_str()); }},
      {"emptied",
       [](const std::string& path) { ::kavo::testing::WriteFile(path, ""); }},
      {"replaced by another CA",
       [&](const std::string& path) {
         ::kavo::testing::WriteFile(path, other_ca);
       }},
  };
  // A channel lasts as long as its service, so each case needs a new Service to read the file
  // again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::kavo::testing::TempDir dir;
    // The cases damage a copy, which leaves the CA file of `pki_` intact for the next round.
    const std::string ca = dir / "ca.pem";
    ::kavo::testing::WriteFile(ca, *::kavo::testing::ReadFile(pki_.ca_file()));
    env::Var.APIRPCTLS = ca;
    Service s(&db_);
    s.ConnectToAPIRPC();
    c.change(ca);
    ASSERT_TRUE(s.Logout());
    ASSERT_TRUE(s.Login("ada", "pw-4411"));
    ASSERT_TRUE(s.Logout());
    EXPECT_TRUE(s.Login("ada", "pw-4411"));
  }
  // Two sign-ins in each of three cases make six calls, all of which reached the one server.
  EXPECT_EQ(api_.CallsOf("Login").size(), 2 * std::size(cases));
}

using TlsDeathTest = TlsTest;

TEST_F(TlsDeathTest, AnUnreadableCAFileEndsTheProcessAtConnect) {
  // The fixture's server is already running, and a plain fork copies only the calling thread; this
  // style runs the test binary afresh for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env::Var.APIRPCTLS = "/nonexistent/ca.pem";
  // APICredentials fails on the file before any channel exists, and DialAPI turns that into a
  // fatal log line. The pattern is a regular expression, so the parentheses are escaped.
  EXPECT_EXIT(
      {
        Service s(&db_);
        s.ConnectToAPIRPC();
      },
      ::testing::ExitedWithCode(1),
      "svc::ConnectToAPIRPC\\(\\) Cannot connect to APIRPCServer - ");
}

}  // namespace
}  // namespace kavo::svc
