// Signing in and out through the service binary, against a stand-in of the
// remote API: the session outlives a restart, the token travels as call
// metadata, secrets stay out of the log, and concurrent calls are all served.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"

namespace kavo {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::FreePort;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::testing::HasSubstr;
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
  void StartService() {
    port_ = std::to_string(FreePort());
    const std::string ready = "RPC Service started on ";
    int started_before = 0;
    if (service_ != nullptr) started_before = service_->CountInLog(ready);
    service_ = ServiceProcess::Spawn(
        work_.path(), {{"OVPN_PATH", work_ / "tunnel"},
                       {"CONF_PATH", work_ / "conf.ovpn"},
                       {"PORT", port_},
                       {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
                       {"API_RPC_SERVER", "127.0.0.1"},
                       {"API_RPC_PORT", std::to_string(api_.port())},
                       {"API_RPC_TLS", std::nullopt}});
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

}  // namespace
}  // namespace kavo
