// The handler object served for real on 127.0.0.1, over a core service that
// talks to a stand-in of the remote API.
#include "rpc/kavo_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "env/env.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"
#include "tests/support/memory_db.h"

namespace kavo::rpc {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::MemoryDB;
using ::kavo::testing::ReadFile;
using ::kavo::testing::StderrCapture;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class KavoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Start();
    env::Var.APIRPCServer = "127.0.0.1";
    env::Var.APIRPCPort = std::to_string(api_.port());
    env::Var.APIRPCTLS = "";
    env::Var.OVPNPath = kavo::testing::WriteTunnelScript(dir_.path(), "honour");
    env::Var.ConfPath = dir_ / "conf.ovpn";
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    old_path_ = std::getenv("PATH");

    // Background tasks of the service may outlive a test; the service is
    // kept for the life of the process, as in production.
    db_ = new MemoryDB;
    service_ = new svc::Service(db_);
    // Never destroyed, but reachable: not reported as leaks.
    static auto* kept = new std::vector<void*>;
    kept->push_back(db_);
    kept->push_back(service_);
    service_->ConnectToAPIRPC();
    service_->SetKillGraceForTest(absl::Milliseconds(300));
    handler_ = std::make_unique<KavoServer>(service_);

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    pb::RegisterKavoServer(builder, handler_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = pb_kavo_sock::Kavo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                            grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    std::filesystem::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
  }

  pb_kavo_sock::StandardResponse Call(grpc::Status (
      pb_kavo_sock::Kavo::Stub::*method)(grpc::ClientContext*,
                                         const pb_kavo_sock::EmptyReq&,
                                         pb_kavo_sock::StandardResponse*)) {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st = (stub_.get()->*method)(Deadline().get(),
                                             pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  // An open status stream that collects what it receives.
  class Stream {
   public:
    explicit Stream(pb_kavo_sock::Kavo::Stub* stub) {
      reader_ = stub->SockUpdates(&ctx_, pb_kavo_sock::EmptyReq());
    }
    ~Stream() { Close(); }
    // The next event's type, or "" when none came within `timeout`.
    std::string Next(std::chrono::milliseconds timeout = 10s) {
      if (!pending_) {
        pending_ = std::async(std::launch::async, [this] {
          pb_kavo_sock::SockUpdateResponse r;
          if (!reader_->Read(&r)) return std::string("<closed>");
          EXPECT_TRUE(r.success());
          EXPECT_EQ(r.params_json(), "");
          return r.type();
        });
      }
      if (pending_->wait_for(timeout) != std::future_status::ready) return "";
      std::string got = pending_->get();
      pending_.reset();
      return got;
    }
    void Close() {
      if (closed_) return;
      closed_ = true;
      ctx_.TryCancel();
      if (pending_) pending_->wait();
    }

   private:
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReader<pb_kavo_sock::SockUpdateResponse>>
        reader_;
    std::optional<std::future<std::string>> pending_;
    bool closed_ = false;
  };

  // Waits until `n` status streams wait on the channel: publishes nothing,
  // only gives the server time to register them.
  static void LetStreamsQueue() { std::this_thread::sleep_for(200ms); }

  TempDir dir_;
  FakeAPI api_;
  MemoryDB* db_ = nullptr;
  svc::Service* service_ = nullptr;
  std::unique_ptr<KavoServer> handler_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
  std::filesystem::path old_cwd_;
  std::string old_path_;
};

TEST_F(KavoServerTest, AccountRepliesCarryTheFixedTexts) {
  StderrCapture log;
  pb_kavo_sock::InitiateLoginResponse init;
  pb_kavo_sock::Username user;
  user.set_mobile("");
  ASSERT_TRUE(stub_->InitiateLogin(Deadline().get(), user, &init).ok());
  EXPECT_TRUE(init.success());
  EXPECT_EQ(init.msg(), "Initiate Login suucessful");
  EXPECT_EQ(init.initiate_login_jwt(), "initiate-token-1");

  pb_kavo_sock::LoginValidateRequest validate;
  validate.set_initiate_login_jwt("initiate-token-1");
  validate.set_otp("123456");
  pb_kavo_sock::LoginResponse login;
  ASSERT_TRUE(stub_->LoginValidate(Deadline().get(), validate, &login).ok());
  EXPECT_TRUE(login.success());
  EXPECT_EQ(login.msg(), "Login suucessful");
  EXPECT_FALSE(login.has_user()) << "the user record never reaches the UI";
  EXPECT_THAT(login.errors(), IsEmpty());

  pb_kavo_sock::LoginReq req;
  req.set_username("ada");
  req.set_password("pw");
  pb_kavo_sock::StandardResponse std_res;
  ASSERT_TRUE(stub_->Login(Deadline().get(), req, &std_res).ok());
  EXPECT_EQ(std_res.msg(), "Login suucessful");

  pb_kavo_sock::RegisterReq reg;
  reg.set_email("ada@example.test");
  reg.set_mobile("+15550100");
  ASSERT_TRUE(stub_->Register(Deadline().get(), reg, &std_res).ok());
  EXPECT_EQ(std_res.msg(), "Registration suucessful");

  EXPECT_EQ(Call(&pb_kavo_sock::Kavo::Stub::Logout).msg(), "Logout suucessful");

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("rpc::InitiateLogin() called\n"));
  EXPECT_THAT(text, HasSubstr("Username:  \n")) << "an empty mobile";
  EXPECT_THAT(text, HasSubstr("rpc::LoginValidate() called\n"));
  EXPECT_THAT(text, HasSubstr("rpc::Login() called\n"));
  EXPECT_THAT(text, HasSubstr("Username: ada \n"));
  EXPECT_THAT(text, HasSubstr("rpc::Register() called\n"));
  EXPECT_THAT(text, HasSubstr("Username: ada@example.test \n"))
      << "Register logs the e-mail address";
  EXPECT_THAT(text, HasSubstr("rpc::Logout() called\n"));
}

TEST_F(KavoServerTest, FailedAccountCallsAnswerFailureTextsWithoutReasons) {
  api_.Stop();
  pb_kavo_sock::InitiateLoginResponse init;
  ASSERT_TRUE(
      stub_->InitiateLogin(Deadline().get(), pb_kavo_sock::Username(), &init)
          .ok());
  EXPECT_FALSE(init.success());
  EXPECT_EQ(init.msg(), "Initiate Login failed");
  EXPECT_EQ(init.initiate_login_jwt(), "");

  pb_kavo_sock::LoginResponse login;
  ASSERT_TRUE(stub_
                  ->LoginValidate(Deadline().get(),
                                  pb_kavo_sock::LoginValidateRequest(), &login)
                  .ok());
  EXPECT_EQ(login.msg(), "Login failed");

  pb_kavo_sock::StandardResponse res;
  ASSERT_TRUE(
      stub_->Login(Deadline().get(), pb_kavo_sock::LoginReq(), &res).ok());
  EXPECT_FALSE(res.success());
  EXPECT_EQ(res.msg(), "Login failed");
  ASSERT_TRUE(
      stub_->Register(Deadline().get(), pb_kavo_sock::RegisterReq(), &res)
          .ok());
  EXPECT_EQ(res.msg(), "Registration failed");
  EXPECT_THAT(res.errors(), IsEmpty());

  pb_kavo_sock::IsLoggedInResponse logged;
  ASSERT_TRUE(
      stub_->IsLoggedIn(Deadline().get(), pb_kavo_sock::EmptyReq(), &logged)
          .ok());
  EXPECT_FALSE(logged.isloggedin());
  EXPECT_EQ(logged.ByteSizeLong(), 0u) << "false is the empty message";
}

TEST_F(KavoServerTest, ConnectionDetailsAreFixed) {
  pb_kavo_sock::ConnectionDetailsResponse res;
  ASSERT_TRUE(stub_
                  ->GetConnectionDetails(Deadline().get(),
                                         pb_kavo_sock::EmptyReq(), &res)
                  .ok());
  ASSERT_TRUE(res.has_data_free_allowance());
  EXPECT_EQ(res.data_free_allowance().total(), 10000u);
  EXPECT_EQ(res.data_free_allowance().used(), 1000u);
}

TEST_F(KavoServerTest, ConnectionUpdateOpensTheLandingPageEachTimeItIsUp) {
  kavo::testing::WriteUrlHandlerScript(dir_.path());
  setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  auto update = [&](bool up) {
    pb_kavo_sock::ConnectionStatus status;
    status.set_connected(up);
    pb_kavo_sock::EmptyResponse res;
    return stub_->ConnectionUpdate(Deadline().get(), status, &res);
  };
  ASSERT_TRUE(update(false).ok());
  ASSERT_TRUE(update(true).ok());
  ASSERT_TRUE(update(true).ok());
  std::string expected = std::string("url.dll,FileProtocolHandler\n") +
                         svc::kLandingPage + "\n---\n";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(dir_ / "rundll32-args").value_or("") ==
               expected + expected;
      },
      5s))
      << ReadFile(dir_ / "rundll32-args").value_or("<none>");

  // With no URL handler to be found the call is still answered.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  StderrCapture log;
  EXPECT_TRUE(update(true).ok());
  EXPECT_THAT(log.Text(), HasSubstr("rundll32"));
}

TEST_F(KavoServerTest, StatusStreamSendsNothingOfItsOwn) {
  Stream stream(stub_.get());
  EXPECT_EQ(stream.Next(300ms), "") << "no greeting, no heartbeat";
}

TEST_F(KavoServerTest, EventsWaitForAStreamAndArriveInProductionOrder) {
  auto& ch = service_->GetSockUpdatesChannel();
  auto first = std::async(std::launch::async, [&] { ch.Publish("connected"); });
  std::this_thread::sleep_for(50ms);
  auto second =
      std::async(std::launch::async, [&] { ch.Publish("disconnected"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  Stream stream(stub_.get());
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

TEST_F(KavoServerTest, TwoStreamsTakeEventsInTheOrderTheyBeganToWait) {
  Stream older(stub_.get());
  LetStreamsQueue();
  Stream newer(stub_.get());
  LetStreamsQueue();
  auto& ch = service_->GetSockUpdatesChannel();
  ch.Publish("connected");
  ch.Publish("disconnected");
  EXPECT_EQ(older.Next(), "connected");
  EXPECT_EQ(newer.Next(), "disconnected");
}

TEST_F(KavoServerTest,
       AClosedStreamLeavesTheQueueAndTheNextStreamGetsTheEvent) {
  auto closed = std::make_unique<Stream>(stub_.get());
  LetStreamsQueue();
  closed->Close();
  LetStreamsQueue();
  Stream reopened(stub_.get());
  LetStreamsQueue();
  auto& ch = service_->GetSockUpdatesChannel();
  auto producer =
      std::async(std::launch::async, [&] { ch.Publish("disconnected"); });
  EXPECT_EQ(reopened.Next(), "disconnected");
  EXPECT_EQ(producer.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace kavo::rpc
