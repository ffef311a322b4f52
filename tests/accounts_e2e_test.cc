// Signing in and out through the service binary, against a stand-in of the
// remote API: the session outlives a restart, the token travels as call
// metadata, secrets stay out of the log, and concurrent calls are all served.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvdb/kvdb.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"
#include "tests/support/read_only.h"
#include "tests/support/secret_scan.h"

namespace kavo {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::FreePort;
using ::kavo::testing::PiecesOfSecretIn;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::kavo::testing::WaitUntilUnlocked;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class AccountsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { api_.Start(); }

  void TearDown() override {
    if (service_ == nullptr) return;
    EXPECT_THAT(service_->Log(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(service_->Log(), Not(HasSubstr("runtime error:")));
  }

  // Spawns the service in the test's working directory on a fresh port and
  // waits until it serves. A restarted service appends to the log of the
  // one before, so readiness is a further start-up line.
  // `extra` adds variables (or overrides one).
  void StartService(
      const std::map<std::string, std::optional<std::string>>& extra = {}) {
    port_ = std::to_string(FreePort());
    const std::string ready = "RPC Service started on ";
    int started_before = 0;
    if (service_ != nullptr) started_before = service_->CountInLog(ready);
    std::map<std::string, std::optional<std::string>> env = {
        {"OVPN_PATH", work_ / "tunnel"},
        {"CONF_PATH", work_ / "conf.ovpn"},
        {"PORT", port_},
        {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
        {"API_RPC_SERVER", "127.0.0.1"},
        {"API_RPC_PORT", std::to_string(api_.port())},
        {"API_RPC_TLS", std::nullopt}};
    for (const auto& [name, value] : extra) env[name] = value;
    service_ = ServiceProcess::Spawn(work_.path(), env);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return service_->CountInLog(ready) > started_before ||
                 service_->WaitExit(0ms).has_value();
        },
        20s));
    ASSERT_GT(service_->CountInLog(ready), started_before) << service_->Log();
    stub_ = service_->Stub(port_);
  }

  pb_kavo_sock::StandardResponse Login(const std::string& user,
                                       const std::string& password) {
    pb_kavo_sock::LoginReq req;
    req.set_username(user);
    req.set_password(password);
    pb_kavo_sock::StandardResponse res;
    grpc::Status st = stub_->Login(Deadline().get(), req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  pb_kavo_sock::StandardResponse Logout() {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        stub_->Logout(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  pb_kavo_sock::StandardResponse Connect() {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        stub_->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  bool IsLoggedIn() {
    pb_kavo_sock::IsLoggedInResponse res;
    grpc::Status st =
        stub_->IsLoggedIn(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res.isloggedin();
  }

  pb_kavo_sock::StandardResponse Register(const std::string& email,
                                          const std::string& password) {
    pb_kavo_sock::RegisterReq req;
    req.set_fname("Ada");
    req.set_lname("Lovelace");
    req.set_email(email);
    req.set_mobile("+15550100");
    req.set_password(password);
    pb_kavo_sock::StandardResponse res;
    grpc::Status st = stub_->Register(Deadline().get(), req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  // The "jwt" metadata of the latest call of `method` that the API saw.
  std::optional<std::string> LastJwt(const std::string& method) {
    std::vector<FakeAPI::Call> calls = api_.CallsOf(method);
    if (calls.empty()) return "<no call>";
    return calls.back().jwt;
  }

  TempDir work_;
  FakeAPI api_;
  std::string port_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
};

TEST_F(AccountsE2ETest, TheSessionSurvivesAKillAndLogoutEndsIt) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_FALSE(IsLoggedIn());
  pb_kavo_sock::StandardResponse login = Login("ada", "pw-1");
  EXPECT_TRUE(login.success());
  EXPECT_EQ(login.msg(), "Login suucessful");
  EXPECT_EQ(LastJwt("Login"), "") << "no session before the sign-in";
  // Killed at once: the token was committed before the reply went out.
  service_->Kill(SIGKILL);
  EXPECT_EQ(service_->WaitExit(), -1);

  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_TRUE(IsLoggedIn());
  size_t calls_before = api_.Calls().size();
  EXPECT_TRUE(Register("ada@example.test", "pw-2").success());
  std::vector<FakeAPI::Call> calls = api_.Calls();
  ASSERT_EQ(calls.size(), calls_before + 1);
  EXPECT_EQ(calls.back().jwt, "session-token-1")
      << "the first remote call after the restart carries the stored token";

  pb_kavo_sock::StandardResponse logout = Logout();
  EXPECT_TRUE(logout.success());
  EXPECT_EQ(logout.msg(), "Logout suucessful");
  EXPECT_FALSE(IsLoggedIn());
  EXPECT_TRUE(Register("ada@example.test", "pw-3").success());
  EXPECT_EQ(LastJwt("Register"), "") << "an empty token after the sign-out";
  EXPECT_THAT(service_->Log(), HasSubstr("svc::IsLoggedIn() is not logged in"));
}

// The Windows helper that decrypts what the store keeps protected for the
// user (tests/support/unprotect_scan_win32_main.cc), beside the service
// under test; empty unless that service is the Windows build under Wine.
std::string UnprotectHelper() {
  const char* service = std::getenv("KAVO_TEST_SERVICE");
  if (!::kavo::testing::UnderWine() || service == nullptr) return "";
  return (std::filesystem::path(service).parent_path() /
          "kavo-test-unprotect.exe")
      .string();
}

// Where a piece of `token` is left in the store's files under `db`: in the
// files as they are, and, with `helper`, in what every protected value in
// them decrypts to, wherever it lies (a live entry or a freed page).
std::vector<std::string> PiecesOfTokenIn(const std::string& db,
                                         const std::string& token,
                                         const std::string& helper) {
  std::vector<std::string> found = PiecesOfSecretIn(db, token);
  if (helper.empty()) return found;
  TempDir out;
  const std::string plain = out / "plain";
  const std::string report = out / "report";
  const char* runner = std::getenv("KAVO_TEST_SERVICE_RUNNER");
  const std::string command = std::string(runner ? runner : "") + " '" +
                              helper + "' '" + ::kavo::testing::WinePath(db) +
                              "' '" + ::kavo::testing::WinePath(plain) +
                              "' >'" + report + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string said =
      ::kavo::testing::ReadFile(report).value_or("<no report>");
  EXPECT_EQ(status, 0) << command << "\n" << said;
  // The values are in data.mdb; a scan that could not read it proves
  // nothing.
  EXPECT_THAT(said, Not(HasSubstr("unreadable data.mdb"))) << said;
  for (std::string& piece : PiecesOfSecretIn(plain, token)) {
    found.push_back("decrypted: " + piece);
  }
  return found;
}

// Tokens are held in the store only while signed in: after a sign-out no
// piece of any token of the session (the last one, nor one it replaced) is
// left in a file under db/.
TEST_F(AccountsE2ETest, NoPieceOfATokenOutlivesTheSignOutOnDisk) {
  // The Windows build keeps values encrypted for the user: its files are
  // scanned through the helper that decrypts them.
  const std::string helper = UnprotectHelper();
  if (::kavo::testing::UnderWine() && !std::filesystem::exists(helper)) {
    GTEST_SKIP() << "not under Wine without kavo-test-unprotect.exe beside "
                    "the service: the Windows build keeps values encrypted "
                    "for the user, so only that helper lets a scan of db/ "
                    "see a stored token";
  }
  std::mt19937_64 rng(std::random_device{}());
  auto random_token = [&](size_t size) {
    std::string token(size, ' ');
    for (char& c : token) c = static_cast<char>('a' + rng() % 26);
    return token;
  };
  // A JWT's usual size, and one long enough for pages of its own.
  const std::vector<std::string> tokens = {random_token(300),
                                           random_token(6000)};
  std::atomic<size_t> next{0};
  api_.On<::pb::LoginReq, ::pb::LoginResponse>(
      "Login", [&](const ::pb::LoginReq&, ::pb::LoginResponse* r) {
        r->set_success(true);
        r->set_jwt(tokens[next++ % tokens.size()]);
        return grpc::Status::OK;
      });
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string db = work_ / "db";
  for (const std::string& token : tokens) {
    ASSERT_TRUE(Login("ada", "pw").success());
    ASSERT_THAT(PiecesOfTokenIn(db, token, helper), Not(IsEmpty()))
        << "the scan must see the stored token";
  }
  ASSERT_TRUE(Logout().success());
  EXPECT_FALSE(IsLoggedIn());
  for (const std::string& token : tokens) {
    EXPECT_THAT(PiecesOfTokenIn(db, token, helper), IsEmpty());
  }
  // The session is over for good: a restart finds no token either.
  service_->Kill(SIGKILL);
  service_->WaitExit();
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_FALSE(IsLoggedIn());
}

TEST_F(AccountsE2ETest, SecretsNeverReachTheLog) {
  // Distinctive values, so that any leak shows in the log.
  const std::string password = "pw-Quokka-51730";
  const std::string refused_password = "pw-Refused-88427";
  const std::string offline_password = "pw-Offline-12093";
  const std::string register_password = "pw-Bilby-33086";
  const std::string otp = "otp-992813";
  const std::string initiate_token = "init-Wombat-66204";
  const std::string session_token = "sess-Numbat-44718";

  api_.On<::pb::Username, ::pb::InitiateLoginResponse>(
      "InitiateLogin",
      [&](const ::pb::Username&, ::pb::InitiateLoginResponse* r) {
        r->set_success(true);
        r->set_initiate_login_jwt(initiate_token);
        return grpc::Status::OK;
      });
  auto signed_in = [&](::pb::LoginResponse* r) {
    r->set_success(true);
    r->set_jwt(session_token);
    r->mutable_user()->set_fname("Ada");
    r->mutable_user()->set_email("ada@example.test");
    return grpc::Status::OK;
  };
  api_.On<::pb::LoginValidateRequest, ::pb::LoginResponse>(
      "LoginValidate", [&](const ::pb::LoginValidateRequest&,
                           ::pb::LoginResponse* r) { return signed_in(r); });
  api_.On<::pb::LoginReq, ::pb::LoginResponse>(
      "Login", [&](const ::pb::LoginReq& req, ::pb::LoginResponse* r) {
        if (req.password() == refused_password) {
          r->set_success(false);
          r->add_errors("wrong user name or password");
          return grpc::Status::OK;
        }
        return signed_in(r);
      });
  ASSERT_NO_FATAL_FAILURE(StartService());

  pb_kavo_sock::Username mobile;
  mobile.set_mobile("+15550100");
  pb_kavo_sock::InitiateLoginResponse initiated;
  ASSERT_TRUE(stub_->InitiateLogin(Deadline().get(), mobile, &initiated).ok());
  EXPECT_EQ(initiated.initiate_login_jwt(), initiate_token);
  pb_kavo_sock::LoginValidateRequest validate;
  validate.set_initiate_login_jwt(initiate_token);
  validate.set_otp(otp);
  pb_kavo_sock::LoginResponse validated;
  ASSERT_TRUE(
      stub_->LoginValidate(Deadline().get(), validate, &validated).ok());
  EXPECT_TRUE(validated.success());
  EXPECT_TRUE(IsLoggedIn());

  EXPECT_TRUE(Login("ada", password).success());
  EXPECT_FALSE(Login("ada", refused_password).success());
  EXPECT_TRUE(Register("ada@example.test", register_password).success());
  EXPECT_EQ(LastJwt("Register"), session_token);
  api_.Stop();
  EXPECT_FALSE(Login("ada", offline_password).success());
  EXPECT_TRUE(Logout().success());

  // The values did travel, to the API.
  std::vector<FakeAPI::Call> validates = api_.CallsOf("LoginValidate");
  ASSERT_EQ(validates.size(), 1u);
  ::pb::LoginValidateRequest sent;
  ASSERT_TRUE(sent.ParseFromString(validates[0].request));
  EXPECT_EQ(sent.otp(), otp);

  std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr("Username: ada \n")) << "the log was read";
  EXPECT_THAT(log, HasSubstr("svc::Login() - Error communicating with API"));
  for (const std::string& secret :
       {password, refused_password, offline_password, register_password, otp,
        initiate_token, session_token}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST_F(AccountsE2ETest, ConcurrentAccountCallsAreAllAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  std::atomic<int> failed_calls{0};
  std::atomic<int> failed_logouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One channel per client, as several UIs would have.
      auto stub = service_->Stub(port_);
      for (int i = 0; i < kCallsPerThread; ++i) {
        grpc::Status st;
        switch ((t + i) % 3) {
          case 0: {
            pb_kavo_sock::LoginReq req;
            req.set_username("user" + std::to_string(t));
            req.set_password("pw");
            pb_kavo_sock::StandardResponse res;
            st = stub->Login(Deadline(30s).get(), req, &res);
            break;
          }
          case 1: {
            pb_kavo_sock::StandardResponse res;
            st = stub->Logout(Deadline(30s).get(), pb_kavo_sock::EmptyReq(),
                              &res);
            if (st.ok() && !res.success()) ++failed_logouts;
            break;
          }
          default: {
            pb_kavo_sock::IsLoggedInResponse res;
            st = stub->IsLoggedIn(Deadline(30s).get(), pb_kavo_sock::EmptyReq(),
                                  &res);
          }
        }
        if (!st.ok()) ++failed_calls;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_EQ(failed_logouts.load(), 0) << "a sign-out always succeeds";
  EXPECT_FALSE(service_->WaitExit(0ms).has_value()) << service_->Log();

  // The service is still consistent: sign-out and sign-in take effect.
  EXPECT_TRUE(Logout().success());
  EXPECT_FALSE(IsLoggedIn());
  EXPECT_TRUE(Login("ada", "pw").success());
  EXPECT_TRUE(IsLoggedIn());
  EXPECT_TRUE(Register("ada@example.test", "pw").success());
  EXPECT_EQ(LastJwt("Register"), "session-token-1");
}

TEST_F(AccountsE2ETest, ALogoutRacingASlowLoginLeavesTheUserSignedOut) {
  // The stand-in holds each sign-in until the test lets it answer.
  std::counting_semaphore<> arrived(0);
  std::counting_semaphore<> answer(0);
  api_.On<::pb::LoginReq, ::pb::LoginResponse>(
      "Login", [&](const ::pb::LoginReq&, ::pb::LoginResponse* r) {
        arrived.release();
        (void)answer.try_acquire_for(20s);
        r->set_success(true);
        r->set_jwt("session-token-1");
        return grpc::Status::OK;
      });
  ASSERT_NO_FATAL_FAILURE(StartService());

  // The sign-out comes before the reply, then at the same moment as it: a
  // sign-in that began before a sign-out never outlives it.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto login = std::async(std::launch::async,
                            [&] { return Login("ada", "pw").success(); });
    ASSERT_TRUE(arrived.try_acquire_for(20s));
    if (round == 0) {
      EXPECT_TRUE(Logout().success());
      answer.release();
      EXPECT_FALSE(login.get()) << "cut short by the sign-out";
    } else {
      auto logout =
          std::async(std::launch::async, [&] { return Logout().success(); });
      answer.release();
      EXPECT_TRUE(logout.get());
      login.get();  // either outcome; what counts is the state after both
    }
    EXPECT_FALSE(IsLoggedIn());
  }
  EXPECT_TRUE(Register("ada@example.test", "pw").success());
  EXPECT_EQ(LastJwt("Register"), "");
}

TEST_F(AccountsE2ETest, AStoreMadeReadOnlyFailsSignInAndSignOut) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  {
    ::kavo::testing::ReadOnly read_only(work_ / "db/data.mdb");
    if (!read_only.ok()) GTEST_SKIP() << "cannot make the store read-only";
    pb_kavo_sock::StandardResponse login = Login("ada", "pw");
    EXPECT_FALSE(login.success());
    EXPECT_EQ(login.msg(), "Login failed");
    EXPECT_THAT(service_->Log(),
                HasSubstr("svc::Login() - Error storing the session token - "));
    EXPECT_THAT(service_->Log(), Not(HasSubstr("Authentication successful!")));
  }
  EXPECT_FALSE(IsLoggedIn());

  ASSERT_TRUE(Login("ada", "pw").success()) << "the store works again";
  {
    ::kavo::testing::ReadOnly read_only(work_ / "db/data.mdb");
    ASSERT_TRUE(read_only.ok());
    pb_kavo_sock::StandardResponse logout = Logout();
    EXPECT_FALSE(logout.success());
    EXPECT_EQ(logout.msg(), "Logout failed");
    EXPECT_THAT(
        service_->Log(),
        HasSubstr("svc::Logout() - Error deleting the session token - "));
  }
  EXPECT_TRUE(IsLoggedIn()) << "the token that could not be deleted stays";
  EXPECT_TRUE(Logout().success());
  EXPECT_FALSE(IsLoggedIn());
}

TEST_F(AccountsE2ETest, CallsThatGetNoAnswerEndAtTheDeadline) {
  api_.Stall("Login");
  api_.Stall("GetConnectProfile");
  ASSERT_NO_FATAL_FAILURE(
      StartService({{"KAVO_TEST_ONLY_REMOTE_DEADLINE_MS", "300"}}));

  pb_kavo_sock::StandardResponse connect = Connect();
  EXPECT_FALSE(connect.success());
  EXPECT_EQ(connect.msg(), "Connection failed to establish");
  ASSERT_EQ(connect.errors_size(), 1);
  EXPECT_THAT(
      connect.errors(0),
      ::testing::StartsWith("rpc error: code = DeadlineExceeded desc = "));

  pb_kavo_sock::StandardResponse login = Login("ada", "pw");
  EXPECT_FALSE(login.success());
  EXPECT_EQ(login.msg(), "Login failed");
  EXPECT_THAT(service_->Log(),
              HasSubstr("svc::Login() - Error communicating with API RPC - "
                        "rpc error: code = DeadlineExceeded desc = "));
  EXPECT_EQ(api_.CallsOf("Login").size(), 1u);
}

// Tokens that cannot travel as call metadata. The framework aborts the
// process on the first call that carries one.
struct BadToken {
  const char* name;
  std::string token;
};
const BadToken kBadTokens[] = {
    {"CR LF", "tok\r\nx-forged: 1"},
    {"NUL", std::string("tok\0en", 6)},
    {"non-ASCII", "t\xc3\xb6ken"},
    {"9 KiB", std::string(9 * 1024, 't')},
};

TEST_F(AccountsE2ETest, AnUnusableTokenFailsTheSignInAndTheServiceLivesOn) {
  for (const BadToken& bad : kBadTokens) {
    SCOPED_TRACE(bad.name);
    api_.On<::pb::LoginReq, ::pb::LoginResponse>(
        "Login", [&bad](const ::pb::LoginReq&, ::pb::LoginResponse* r) {
          r->set_success(true);
          r->set_jwt(bad.token);
          return grpc::Status::OK;
        });
    ASSERT_NO_FATAL_FAILURE(StartService());
    pb_kavo_sock::StandardResponse login = Login("ada", "pw");
    EXPECT_FALSE(login.success());
    EXPECT_EQ(login.msg(), "Login failed");
    EXPECT_FALSE(IsLoggedIn());
    Connect();  // answered, whatever its outcome
    EXPECT_EQ(LastJwt("GetConnectProfile"), "");
    EXPECT_FALSE(service_->WaitExit(0ms).has_value()) << service_->Log();

    service_->Kill(SIGKILL);
    service_->WaitExit();
    ASSERT_NO_FATAL_FAILURE(StartService());
    EXPECT_FALSE(IsLoggedIn());
    Connect();
    EXPECT_EQ(LastJwt("GetConnectProfile"), "");
    EXPECT_FALSE(service_->WaitExit(0ms).has_value()) << service_->Log();
    std::string log = service_->Log();
    EXPECT_THAT(log, HasSubstr("svc::Login() - the API's session token is "
                               "unusable - the token "));
    EXPECT_TRUE(log.find(bad.token) == std::string::npos)
        << "the token reached the log";
    service_->Kill(SIGKILL);
    service_->WaitExit();
  }
}

TEST_F(AccountsE2ETest, AStoredUnusableTokenIsNeverSent) {
  for (const BadToken& bad : kBadTokens) {
    SCOPED_TRACE(bad.name);
    {
      // The store was the last case's service's: under Wine its lock may
      // outlive the service's process a little (see WaitUntilUnlocked), and
      // the store would be found in use.
      ASSERT_TRUE(WaitUntilUnlocked(work_ / "db/lock.mdb", 10s));
      auto db = kvdb::NewDB(work_ / "db");
      ASSERT_TRUE(db.ok()) << db.status();
      ASSERT_TRUE((*db)->Set("JWT", bad.token).ok());
    }
    ASSERT_NO_FATAL_FAILURE(StartService());
    EXPECT_FALSE(IsLoggedIn());
    Connect();
    EXPECT_TRUE(Register("ada@example.test", "pw").success());
    EXPECT_EQ(LastJwt("Register"), "");
    EXPECT_FALSE(service_->WaitExit(0ms).has_value()) << service_->Log();
    EXPECT_THAT(service_->Log(),
                HasSubstr("svc::ConnectToAPIRPC() - the stored session token "
                          "is unusable - "));
    service_->Kill(SIGKILL);
    service_->WaitExit();
  }
}

}  // namespace
}  // namespace kavo
