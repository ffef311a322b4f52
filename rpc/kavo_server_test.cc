// The handler object served for real on 127.0.0.1, over a core service that
// talks to a stand-in of the remote API.
#include "rpc/kavo_server.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    env::Var.OVPNPath = dir_ / "tunnel.sh";
    UseTunnel("honour");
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

  // Makes the tunnel program behave as `behaviour` says from its next start
  // on. The configured path stays the same: handler threads read it, and a
  // test must not write it while one may.
  void UseTunnel(const std::string& behaviour) {
    std::filesystem::copy_file(
        kavo::testing::WriteTunnelScript(dir_.path(), behaviour),
        dir_ / "tunnel.sh", std::filesystem::copy_options::overwrite_existing);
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

  // The pid of the tunnel program started last, once it has written it; the
  // file is removed so that the next start writes a fresh one.
  pid_t TakeTunnelPid() {
    pid_t pid = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::string text = ReadFile(dir_ / "tunnel-pid").value_or("");
          if (text.empty() || text.back() != '\n') return false;
          pid = std::atoi(text.c_str());
          return true;
        },
        10s));
    std::filesystem::remove(dir_ / "tunnel-pid");
    return pid;
  }

  // Whether `pid` still runs (the service's reaper leaves no zombie).
  static bool Running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  // Waits until exactly `n` status streams wait on the channel for an event.
  void WaitForWaitingStreams(size_t n) {
    auto& ch = service_->GetSockUpdatesChannel();
    ASSERT_TRUE(WaitUntil([&] { return ch.Waiting() == n; }, 10s))
        << ch.Waiting() << " streams wait, not " << n;
  }

  // One more server of the same handler, for streams whose transport a test
  // shapes: its sends are limited to `max_send` bytes (unlimited when 0), and
  // its stubs' channels take `args`.
  class ExtraServer {
   public:
    ExtraServer(KavoServer* handler, int max_send) {
      grpc::ServerBuilder builder;
      builder.AddListeningPort("127.0.0.1:0",
                               grpc::InsecureServerCredentials(), &port_);
      if (max_send > 0) builder.SetMaxSendMessageSize(max_send);
      pb::RegisterKavoServer(builder, handler);
      server_ = builder.BuildAndStart();
    }
    ~ExtraServer() {
      if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    }
    bool ok() const { return server_ != nullptr; }
    std::unique_ptr<pb_kavo_sock::Kavo::Stub> NewStub(
        const grpc::ChannelArguments& args = grpc::ChannelArguments()) {
      return pb_kavo_sock::Kavo::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port_),
          grpc::InsecureChannelCredentials(), args));
    }

   private:
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
  };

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
  // An absolute https:// address: a bare host name would be looked up as a
  // file first.
  const std::string expected =
      "url.dll,FileProtocolHandler\nhttps://www.kavo.example/\n---\n";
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
  // Publishing returns at once; the events wait in the channel.
  ch.Publish("connected");
  ch.Publish("disconnected");
  EXPECT_EQ(ch.Pending(), 2u);

  Stream stream(stub_.get());
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_EQ(stream.Next(), "disconnected");
}

// A stream that took an event but could not send it gives it back to the
// front of the channel. (The server here refuses to send messages over 64
// bytes, so the long event's send fails every time.)
TEST_F(KavoServerTest, AnEventAStreamCouldNotSendGoesBackToTheFront) {
  ExtraServer small(handler_.get(), 64);
  ASSERT_TRUE(small.ok());
  auto stub = small.NewStub();

  auto& ch = service_->GetSockUpdatesChannel();
  const std::string too_long(100, 'x');
  ch.Publish(too_long);
  ch.Publish("connected");
  StderrCapture log;
  {
    Stream failing(stub.get());
    EXPECT_EQ(failing.Next(), "<closed>");
  }
  // The client may see its call end before the server's write callback has
  // run: wait for the stream to give the event back.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.Text().find("rpc::SockUpdates() error sending stream") !=
               std::string::npos;
      },
      5s));
  EXPECT_EQ(ch.Pending(), 2u);
  EXPECT_EQ(ch.Take(), too_long) << "back at the front";
  Stream stream(stub_.get());
  EXPECT_EQ(stream.Next(), "connected");
}

TEST_F(KavoServerTest, TwoStreamsTakeEventsInTheOrderTheyBeganToWait) {
  Stream older(stub_.get());
  WaitForWaitingStreams(1);
  Stream newer(stub_.get());
  WaitForWaitingStreams(2);
  auto& ch = service_->GetSockUpdatesChannel();
  ch.Publish("connected");
  ch.Publish("disconnected");
  EXPECT_EQ(older.Next(), "connected");
  EXPECT_EQ(newer.Next(), "disconnected");
}

TEST_F(KavoServerTest,
       AClosedStreamLeavesTheQueueAndTheNextStreamGetsTheEvent) {
  auto closed = std::make_unique<Stream>(stub_.get());
  WaitForWaitingStreams(1);
  closed->Close();
  WaitForWaitingStreams(0);
  Stream reopened(stub_.get());
  WaitForWaitingStreams(1);
  auto& ch = service_->GetSockUpdatesChannel();
  auto producer =
      std::async(std::launch::async, [&] { ch.Publish("disconnected"); });
  EXPECT_EQ(reopened.Next(), "disconnected");
  EXPECT_EQ(producer.wait_for(5s), std::future_status::ready);
}

// A UI reopens its status stream while its old stream still waits in the
// queue. The old stream takes "disconnected" and its write fails; the new
// tunnel's "connected" is published before that failure is reported (the
// hook holds the report). The new stream must show the events in the order
// they happened: the next event goes out only once the old stream's write
// has been reported, and the failed one goes first. (The old stream's server
// cannot send a message of 16 bytes: "disconnected" fails there, every
// time.)
TEST_F(KavoServerTest, AReopenedStreamGetsTheOldStreamsFailedEventFirst) {
  ExtraServer small(handler_.get(), 15);
  ASSERT_TRUE(small.ok());
  auto old_stub = small.NewStub();
  auto& ch = service_->GetSockUpdatesChannel();

  std::promise<void> failed;
  std::promise<void> published;
  std::shared_future<void> published_future = published.get_future().share();
  std::atomic<bool> held{false};
  ch.SetPutBackHookForTest([&](const std::string& event) {
    if (event != "disconnected" || held.exchange(true)) return;
    failed.set_value();
    published_future.wait_for(10s);
  });
  // The hook refers to this test's locals: removed however the test ends.
  struct Unhook {
    svc::EventChannel& ch;
    ~Unhook() { ch.SetPutBackHookForTest(nullptr); }
  } unhook{ch};

  Stream old_stream(old_stub.get());
  WaitForWaitingStreams(1);
  Stream reopened(stub_.get());
  WaitForWaitingStreams(2);
  ch.Publish("disconnected");
  ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready)
      << "the old stream's write did not fail";
  ch.Publish("connected");
  published.set_value();

  EXPECT_EQ(reopened.Next(), "disconnected");
  EXPECT_EQ(reopened.Next(), "connected");
  EXPECT_EQ(old_stream.Next(), "<closed>");
  EXPECT_TRUE(ch.WaitHandedOver(std::chrono::steady_clock::now() + 10s));
}

// A UI that keeps its stream open but stops reading: once its flow-control
// window is full, the transport takes no more, and the write stays
// incomplete. The event must not stay with it: past the bound the call is
// cancelled, the event goes to the next stream, and the events after it
// follow in order. (The first event is larger than the stuck UI's window,
// so that its write is the one that cannot complete. The live UI's window
// takes the whole event at once, and the bound is far above what its write
// needs even on a slow machine, so that only the stuck write can exceed
// it.)
TEST_F(KavoServerTest, AWriteThatTheUIDoesNotTakeIsCancelledAndTheEventGoesOn) {
  handler_->SetStatusWriteBoundForTest(2s);
  ExtraServer server(handler_.get(), 0);
  ASSERT_TRUE(server.ok());
  grpc::ChannelArguments stuck_args;
  // No window growth from bandwidth probes: the default window, 64 KiB.
  stuck_args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto stuck_stub = server.NewStub(stuck_args);
  grpc::ClientContext stuck_ctx;
  stuck_ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto stuck = stuck_stub->SockUpdates(&stuck_ctx, pb_kavo_sock::EmptyReq());
  WaitForWaitingStreams(1);
  grpc::ChannelArguments live_args;
  live_args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
  auto live_stub = server.NewStub(live_args);
  Stream live(live_stub.get());
  WaitForWaitingStreams(2);

  auto& ch = service_->GetSockUpdatesChannel();
  StderrCapture log;
  const std::string large(1 << 20, 'x');
  ch.Publish(large);
  ch.Publish("connected");
  std::string first = live.Next();
  EXPECT_EQ(first.size(), large.size());
  EXPECT_TRUE(first == large);
  EXPECT_EQ(live.Next(), "connected");
  EXPECT_THAT(log.Text(), HasSubstr("rpc::SockUpdates() error sending stream "
                                    "- not taken within 2000 ms"));

  // The stuck UI's call was ended by the server, not by its deadline.
  pb_kavo_sock::SockUpdateResponse never;
  EXPECT_FALSE(stuck->Read(&never));
  grpc::Status st = stuck->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
  EXPECT_TRUE(ch.WaitHandedOver(std::chrono::steady_clock::now() + 10s));
}

// A Connect while a tunnel runs replaces it: the old program is stopped
// before the new one starts, and the UI sees its "disconnected" first.
TEST_F(KavoServerTest, ASecondConnectStopsTheRunningTunnelBeforeItStartsAnew) {
  Stream stream(stub_.get());
  ASSERT_TRUE(Call(&pb_kavo_sock::Kavo::Stub::Connect).success());
  EXPECT_EQ(stream.Next(), "connected");
  pid_t first = TakeTunnelPid();

  pb_kavo_sock::StandardResponse again =
      Call(&pb_kavo_sock::Kavo::Stub::Connect);
  EXPECT_TRUE(again.success());
  EXPECT_EQ(again.msg(), "Connection Initiated");
  EXPECT_FALSE(Running(first)) << "ended before the reply";
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(stream.Next(), "connected");
  pid_t second = TakeTunnelPid();
  EXPECT_NE(first, second);

  Call(&pb_kavo_sock::Kavo::Stub::Disconnect);
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_TRUE(WaitUntil([&] { return !Running(second); }, 5s));
  EXPECT_EQ(stream.Next(300ms), "");
}

// A tunnel program reads the profile it was started with until it has ended
// (on Windows its file is held so that nobody can change it): a second
// Connect writes its profile only after the old program has ended, just
// before the new one starts.
TEST_F(KavoServerTest, ASecondConnectWritesItsProfileOnceTheOldTunnelHasEnded) {
  constexpr char kFirst[] = "client\ndev tun\nremote one.example.net 1194\n";
  constexpr char kSecond[] = "client\ndev tun\nremote two.example.net 1194\n";
  // Reads the profile at its start and again when it is interrupted.
  kavo::testing::WriteFile(dir_ / "tunnel.sh",
                           "#!/bin/sh\n"
                           "trap 'cat conf.ovpn >> seen-at-end; exit 0' INT\n"
                           "cat conf.ovpn >> seen-at-start\n"
                           "echo $$ > tunnel-pid\n"
                           "while :; do sleep 0.05; done\n",
                           0755);
  Stream stream(stub_.get());
  api_.SetProfile(kFirst);
  ASSERT_TRUE(Call(&pb_kavo_sock::Kavo::Stub::Connect).success());
  EXPECT_EQ(stream.Next(), "connected");
  pid_t first = TakeTunnelPid();

  api_.SetProfile(kSecond);
  ASSERT_TRUE(Call(&pb_kavo_sock::Kavo::Stub::Connect).success());
  EXPECT_FALSE(Running(first));
  EXPECT_EQ(ReadFile(dir_ / "seen-at-end").value_or(""), kFirst)
      << "the old program saw its own profile until its end";
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(stream.Next(), "connected");
  pid_t second = TakeTunnelPid();
  EXPECT_EQ(ReadFile(dir_ / "seen-at-start").value_or(""),
            std::string(kFirst) + kSecond);
  EXPECT_EQ(ReadFile(dir_ / "conf.ovpn").value_or(""), kSecond);

  Call(&pb_kavo_sock::Kavo::Stub::Disconnect);
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_TRUE(WaitUntil([&] { return !Running(second); }, 5s));
}

// The profile is fetched and checked before anything is stopped: a Connect
// whose exchange fails leaves the running tunnel alone.
TEST_F(KavoServerTest, AConnectWhoseExchangeFailsLeavesTheRunningTunnel) {
  Stream stream(stub_.get());
  ASSERT_TRUE(Call(&pb_kavo_sock::Kavo::Stub::Connect).success());
  EXPECT_EQ(stream.Next(), "connected");
  pid_t running = TakeTunnelPid();

  api_.SetProfile("client\nup /bin/sh\n");
  pb_kavo_sock::StandardResponse refused =
      Call(&pb_kavo_sock::Kavo::Stub::Connect);
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.msg(), "Connection failed to establish");
  api_.Stop();
  EXPECT_FALSE(Call(&pb_kavo_sock::Kavo::Stub::Connect).success());

  EXPECT_TRUE(Running(running));
  EXPECT_EQ(stream.Next(300ms), "") << "no event for a tunnel that stays";
  Call(&pb_kavo_sock::Kavo::Stub::Disconnect);
  EXPECT_EQ(stream.Next(), "disconnected");
}

// Repeated Disconnects of one tunnel: the first owns the stop; the others add
// no task and no event, however many arrive.
TEST_F(KavoServerTest, RepeatedDisconnectsStopTheTunnelOnce) {
  UseTunnel("ignore");
  ASSERT_TRUE(Call(&pb_kavo_sock::Kavo::Stub::Connect).success());
  pid_t pid = TakeTunnelPid();
  svc::WorkerPool& tasks = service_->TunnelTasksForTest();
  ASSERT_EQ(tasks.ThreadsForTest(), 1u) << "the watcher";
  for (int i = 0; i < 200; ++i) {
    pb_kavo_sock::StandardResponse res =
        Call(&pb_kavo_sock::Kavo::Stub::Disconnect);
    ASSERT_TRUE(res.success());
    ASSERT_EQ(res.msg(), "Disconnection Initiated");
  }
  EXPECT_LE(tasks.ThreadsForTest(), 2u) << "the watcher and one stop";
  // The program ignores the interrupt: the kill follows the grace period.
  EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 5s));

  Stream stream(stub_.get());
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(stream.Next(500ms), "") << "one end, one event";
}

// When no thread can be started, Connect answers a failure and leaves no
// program running, and Disconnect still ends the program (at once).
TEST_F(KavoServerTest, AThreadThatCannotStartIsAnErrorNotAnAbort) {
  svc::WorkerPool& tasks = service_->TunnelTasksForTest();
  ASSERT_EQ(tasks.ThreadsForTest(), 0u);
  tasks.FailThreadStartsForTest(1);
  pb_kavo_sock::StandardResponse res = Call(&pb_kavo_sock::Kavo::Stub::Connect);
  EXPECT_FALSE(res.success());
  EXPECT_EQ(res.msg(), "Connection failed to establish");
  ASSERT_EQ(res.errors_size(), 1);
  EXPECT_THAT(res.errors(0), ::testing::StartsWith("cannot start a thread: "));
  EXPECT_TRUE(WaitUntil(
      [&] { return kavo::testing::RunningProcesses(dir_.path()).empty(); }, 5s))
      << "a program without its watcher is not left running";
  std::filesystem::remove(dir_ / "tunnel-pid");

  UseTunnel("ignore");
  ASSERT_TRUE(Call(&pb_kavo_sock::Kavo::Stub::Connect).success());
  pid_t pid = TakeTunnelPid();
  tasks.FailThreadStartsForTest(1);
  EXPECT_TRUE(Call(&pb_kavo_sock::Kavo::Stub::Disconnect).success());
  EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 200ms))
      << "killed without waiting for the grace period";
  Stream stream(stub_.get());
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_EQ(stream.Next(), "disconnected");
}

}  // namespace
}  // namespace kavo::rpc
