// The connect-profile exchange as the service runs it: key pair, remote
// call, key agreement, decryption, profile policy and the profile file.
#include "exchange/exchange.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "absl/strings/escaping.h"
#include "env/env.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "svc/kavo.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"
#include "tests/support/memory_db.h"

namespace kavo::svc {
namespace {

using ::kavo::testing::FakeAPI;
using ::kavo::testing::MemoryDB;
using ::kavo::testing::ReadFile;
using ::kavo::testing::ServerKey;
using ::kavo::testing::StderrCapture;
using ::kavo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The ca block's body contains the words up and plugin, so the tests that expect success also show
// that the profile policy does not refuse a profile merely because such words occur inside an
// inline block. The host name and the MIIB text double as markers that the logging test searches
// for.
constexpr char kProfile[] =
    "client\ndev tun\nremote vpn.example.net 1194 udp\n<ca>\nMIIB-up-plugin\n"
    "</ca>\n";

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Start();
    api_.SetProfile(kProfile);
    env::Var.APIRPCServer = "127.0.0.1";
    env::Var.APIRPCPort = std::to_string(api_.port());
    env::Var.APIRPCTLS = "";
    old_cwd_ = std::filesystem::current_path();
    // The service writes conf.ovpn relative to the working directory, so the process moves into
    // the temporary directory to keep the tests' files there.
    std::filesystem::current_path(dir_.path());
    service_ = std::make_unique<Service>(&db_);
    service_->ConnectToAPIRPC();
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time dir_ goes.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  std::string Profile() {
    // A missing file becomes a text that equals no expected profile, so a comparison fails
    // readably instead of reading an empty optional.
    return ReadFile(dir_ / "conf.ovpn").value_or("<none>");
  }

  // The names in the working directory other than the profile file.
  std::vector<std::string> OtherFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename() != "conf.ovpn") {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }

  // Makes the stand-in answer GetConnectProfile with `reply` as sealed for
  // the request's client point, then changed by `edit`.
  void AnswerProfile(std::function<void(::pb::ConnectProfileResponse*)> edit,
                     ServerKey which = ServerKey::kUsable) {
    // The handler outlives this call, so it holds its own copies of the edit and the key choice.
    api_.On<::pb::ConnectProfileReq, ::pb::ConnectProfileResponse>(
        "GetConnectProfile", [edit, which](const ::pb::ConnectProfileReq& req,
                                           ::pb::ConnectProfileResponse* r) {
          grpc::Status st = kavo::testing::SealProfile(req.client_pub_key(),
                                                       kProfile, which, r);
          // The edit comes after sealing, so a changed ciphertext or nonce no longer matches its
          // tag. When sealing fails there is nothing to edit, and its status becomes the outcome
          // of the call.
          if (st.ok()) edit(r);
          return st;
        });
  }

  TempDir dir_;
  FakeAPI api_;
  MemoryDB db_;
  // Declared after db_ and therefore destroyed before it: the service keeps a plain pointer to the
  // store, which must outlive it.
  std::unique_ptr<Service> service_;
  std::filesystem::path old_cwd_;
};

TEST_F(ExchangeTest, WritesExactlyThePlaintextOwnerOnlyAndNeverLogsIt) {
  StderrCapture log;
  ASSERT_TRUE(service_->GetConnectProfile().ok());
  EXPECT_EQ(Profile(), kProfile);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "conf.ovpn").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions for an
  // exact comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(OtherFiles(), ::testing::IsEmpty()) << "no temporary file left";
  EXPECT_THAT(log.Text(), HasSubstr("svc::GetConnectProfile()\n"));
  EXPECT_THAT(log.Text(), HasSubstr("Decrypted Connect Profile:\n"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("vpn.example.net")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("MIIB")));
}

TEST_F(ExchangeTest, EachExchangeUsesAFreshKeyPairKeptEvenWhenTheCallFails) {
  ASSERT_TRUE(service_->GetConnectProfile().ok());
  auto first = service_->CurrentPublicKeyForTest();
  api_.Stop();
  absl::Status second = service_->GetConnectProfile();
  EXPECT_THAT(std::string(second.message()),
              StartsWith("rpc error: code = Unavailable desc = "));
  auto now = service_->CurrentPublicKeyForTest();
  EXPECT_NE(now, first);
  EXPECT_FALSE(now.first.empty());

  auto calls = api_.CallsOf("GetConnectProfile");
  ASSERT_EQ(calls.size(), 1u);
  ::pb::ConnectProfileReq req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request));
  EXPECT_EQ(req.client_pub_key().x(), first.first);
  EXPECT_EQ(req.client_pub_key().y(), first.second);
}

TEST_F(ExchangeTest, ReplyIsJudgedByItsPayloadNotItsSuccessFlag) {
  AnswerProfile([](::pb::ConnectProfileResponse* r) {
    r->set_success(false);
    r->add_errors("ignored");
    r->set_msg("ignored too");
  });
  ASSERT_TRUE(service_->GetConnectProfile().ok());
  EXPECT_EQ(Profile(), kProfile);
}

// Each failing step leaves the previous profile as it was and no temporary
// file behind, and reports a text naming what failed.
TEST_F(ExchangeTest, AFailureAtAnyStepKeepsThePreviousProfile) {
  struct Case {
    const char* name;
    std::function<void(::pb::ConnectProfileResponse*)> edit;
    const char* error_prefix;
  };
  const Case kCases[] = {
      {"no server key",
       [](::pb::ConnectProfileResponse* r) { r->clear_server_pub_key(); },
       "the API's reply carries no server public key"},
      {"server point off the curve",
       [](::pb::ConnectProfileResponse* r) {
         // X stays as sealed while Y becomes 1, so the two no longer form a point of the curve.
         r->mutable_server_pub_key()->set_y("\x01");
       },
       exchange::kServerKeyNotOnCurve},
      {"nonce of 11 bytes",
       [](::pb::ConnectProfileResponse* r) {
         r->set_nonce(std::string(11, 'n'));
       },
       "invalid nonce size 11"},
      {"tampered profile",
       [](::pb::ConnectProfileResponse* r) {
         std::string c = r->encrypted_connect_profile();
         // Flipping one bit keeps the length the same, so only the tag check can notice the
         // change.
         c[3] ^= 1;
         r->set_encrypted_connect_profile(c);
       },
       exchange::kAuthenticationFailed},
      {"shorter than a tag",
       [](::pb::ConnectProfileResponse* r) {
         // Five bytes cannot hold the 16-byte tag. The error is the same as for a tampered
         // profile.
         r->set_encrypted_connect_profile("short");
       },
       exchange::kAuthenticationFailed},
  };
  kavo::testing::WriteFile(dir_ / "conf.ovpn", "previous profile\n", 0600);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AnswerProfile(c.edit);
    // A new capture for each case keeps an earlier case's log lines from satisfying or spoiling
    // this one's checks.
    StderrCapture log;
    absl::Status st = service_->GetConnectProfile();
    EXPECT_THAT(std::string(st.message()), StartsWith(c.error_prefix));
    EXPECT_THAT(log.Text(), HasSubstr(c.error_prefix));
    EXPECT_EQ(Profile(), "previous profile\n");
    EXPECT_THAT(OtherFiles(), ::testing::IsEmpty());
    EXPECT_THAT(log.Text(), Not(HasSubstr("Decrypted Connect Profile:")));
  }
}

TEST_F(ExchangeTest, AProfileThatWouldRunAProgramIsRefusedAndNotWritten) {
  kavo::testing::WriteFile(dir_ / "conf.ovpn", "previous profile\n", 0600);
  api_.SetProfile("client\ndev tun\nup \"/bin/sh -c true\"\n");
  absl::Status st = service_->GetConnectProfile();
  EXPECT_EQ(st.message(),
            "connect profile refused: line 3: directive 'up' runs a program");
  EXPECT_EQ(Profile(), "previous profile\n");
}

TEST_F(ExchangeTest, AFailedWriteReportsTheFileSystemsErrorAndLeavesNothing) {
  // A directory where the profile file should be: the replace fails.
  std::filesystem::create_directory(dir_ / "conf.ovpn");
  StderrCapture log;
  absl::Status st = service_->GetConnectProfile();
  EXPECT_THAT(std::string(st.message()), HasSubstr("conf.ovpn"));
  // The returned text and the logged text must agree.
  EXPECT_THAT(log.Text(), HasSubstr(std::string(st.message()) + "\n"));
  EXPECT_THAT(OtherFiles(), ::testing::IsEmpty());
}

TEST_F(ExchangeTest, AnUnusableKeyLengthIsRetriedWithAFreshKeyPair) {
  int calls = 0;
  api_.On<::pb::ConnectProfileReq, ::pb::ConnectProfileResponse>(
      "GetConnectProfile", [&calls](const ::pb::ConnectProfileReq& req,
                                    ::pb::ConnectProfileResponse* r) {
        // The first call gets the short key and the second a usable one, so success takes exactly
        // two requests.
        return kavo::testing::SealProfile(
            req.client_pub_key(), kProfile,
            ++calls == 1 ? ServerKey::kShortKey : ServerKey::kUsable, r);
      });
  ASSERT_TRUE(service_->GetConnectProfile().ok());
  EXPECT_EQ(Profile(), kProfile);
  auto sent = api_.CallsOf("GetConnectProfile");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].request, sent[1].request) << "a fresh client point";
}

TEST_F(ExchangeTest, AKeyLengthThatStaysUnusableFailsAfterThreeAttempts) {
  AnswerProfile([](::pb::ConnectProfileResponse*) {}, ServerKey::kShortKey);
  StderrCapture log;
  absl::Status st = service_->GetConnectProfile();
  // An AES key has 16, 24 or 32 bytes, so 31 is refused. The last attempt's error is what the
  // caller receives.
  EXPECT_EQ(st.message(), "invalid key size 31");
  EXPECT_EQ(api_.CallsOf("GetConnectProfile").size(), 3u);
  std::string text = log.Text();
  size_t n = 0;
  for (size_t at = text.find("svc::GetConnectProfile()\n");
       at != std::string::npos;
       at = text.find("svc::GetConnectProfile()\n", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 3u) << "each attempt is logged as an attempt of its own";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "conf.ovpn"));
}

// The recorded vectors, made with another implementation, through the whole
// service: the client's key pair is injected, the stand-in answers the
// recorded reply.
TEST_F(ExchangeTest, RecordedVectorsGiveTheirOutcomeThroughTheService) {
  // The path starts at the source directory because SetUp has changed the working directory.
  std::ifstream in(KAVO_SOURCE_DIR "/testdata/exchange-vectors.json");
  nlohmann::json doc = nlohmann::json::parse(in);
  auto bytes = [](const nlohmann::json& hex) {
    return absl::HexStringToBytes(hex.get<std::string>());
  };
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    // Without this, a profile written for an earlier vector would break the check that a failing
    // vector writes no file.
    std::filesystem::remove(dir_ / "conf.ovpn");
    std::string scalar = bytes(v["client_private_d"]);
    // Every attempt gets the same pair, so a retry cannot change the derived key. A vector may
    // thus cause several requests, which is why the count below is only required to grow.
    service_->SetKeyPairSourceForTest(
        [scalar] { return exchange::KeyPairFromPrivateScalar(scalar); });
    ::pb::ConnectProfileResponse reply;
    reply.mutable_server_pub_key()->set_x(bytes(v["server_pub_x"]));
    reply.mutable_server_pub_key()->set_y(bytes(v["server_pub_y"]));
    reply.set_nonce(bytes(v["nonce"]));
    reply.set_encrypted_connect_profile(bytes(v["encrypted_connect_profile"]));
    api_.On<::pb::ConnectProfileReq, ::pb::ConnectProfileResponse>(
        "GetConnectProfile", [reply](const ::pb::ConnectProfileReq&,
                                     ::pb::ConnectProfileResponse* r) {
          *r = reply;
          return grpc::Status::OK;
        });
    size_t before = api_.CallsOf("GetConnectProfile").size();
    absl::Status st = service_->GetConnectProfile();

    auto sent = api_.CallsOf("GetConnectProfile");
    ASSERT_GT(sent.size(), before);
    ::pb::ConnectProfileReq req;
    ASSERT_TRUE(req.ParseFromString(sent.back().request));
    EXPECT_EQ(req.client_pub_key().x(), bytes(v["client_pub_x_minimal"]));
    EXPECT_EQ(req.client_pub_key().y(), bytes(v["client_pub_y_minimal"]));

    std::string expect = v["expect"].get<std::string>();
    if (expect == "ok") {
      EXPECT_TRUE(st.ok()) << st;
      EXPECT_EQ(Profile(), bytes(v["plaintext"]));
    } else {
      // Any expectation other than ok counts as a failure, whichever step reports it.
      EXPECT_FALSE(st.ok());
      EXPECT_FALSE(std::filesystem::exists(dir_ / "conf.ovpn"));
    }
  }
}

}  // namespace
}  // namespace kavo::svc
