// The tunnel as the UI drives it through the service binary: Connect runs
// the profile exchange with a stand-in remote API and starts a stand-in
// tunnel program; the outcome arrives as status events on SockUpdates.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "svc/kavo.h"
#include "tests/support/event_stream.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"

namespace kavo {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::EventStream;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::FreePort;
using ::kavo::testing::ReadFile;
using ::kavo::testing::Running;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::kavo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A profile with a line of its own that must never reach the log.
constexpr char kProfile[] =
    "client\ndev tun\nremote vpn.example.net 1194\n# marker-Pangolin-5521\n";

// Whether the process `pid` has ended, as the service's report of its end
// promises. Under Wine the report follows the end of the Windows process,
// and the Linux process behind it goes a moment later.
bool Ended(pid_t pid) {
  if (!kavo::testing::UnderWine()) return !Running(pid);
  return WaitUntil([&] { return !Running(pid); }, 2s);
}

// Gives the service time to queue an opened stream on its event channel.
void LetStreamQueue() { std::this_thread::sleep_for(200ms); }

class TunnelE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Start();
    api_.SetProfile(kProfile);
  }

  void TearDown() override {
    // Tunnel programs outlive the service by design: end every one started.
    // Only processes that still run one of this test's scripts are ended, so
    // that a pid reused meanwhile is left alone.
    if (std::optional<int> pid = ReadPidFile()) pids_.push_back(*pid);
    if (kavo::testing::UnderWine()) {
      for (pid_t pid : kavo::testing::RunningProcesses(work_.path())) {
        ::kill(pid, SIGKILL);
      }
    }
    for (pid_t pid : pids_) {
      std::string cmdline =
          ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmdline.find(work_.path()) != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
    if (service_ != nullptr) {
      EXPECT_THAT(service_->Log(), Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(service_->Log(), Not(HasSubstr("runtime error:")));
    }
    service_.reset();
  }

  // The stand-in tunnel program with `behaviour` ("honour", "ignore",
  // "exit"), recording into the working directory.
  std::string Tunnel(const std::string& behaviour) {
    return kavo::testing::WriteTunnelScript(work_.path(), behaviour);
  }

  // Spawns the service with `ovpn_path` as the tunnel program; `path` as
  // PATH when given, and `extra` beside the other variables.
  void StartService(const std::string& ovpn_path,
                    std::optional<std::string> path = std::nullopt,
                    const std::map<std::string, std::string>& extra = {}) {
    port_ = std::to_string(FreePort());
    std::map<std::string, std::optional<std::string>> env = {
        {"OVPN_PATH", ovpn_path},
        {"CONF_PATH", conf_path_},
        {"PORT", port_},
        {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
        {"API_RPC_SERVER", "127.0.0.1"},
        {"API_RPC_PORT", std::to_string(api_.port())},
        {"API_RPC_TLS", std::nullopt}};
    if (path.has_value()) env["PATH"] = *path;
    for (const auto& [name, value] : extra) env[name] = value;
    service_ = ServiceProcess::Spawn(work_.path(), env);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->WaitReady()) << service_->Log();
    stub_ = service_->Stub(port_);
  }

  pb_kavo_sock::StandardResponse Connect() {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        stub_->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  pb_kavo_sock::StandardResponse Disconnect() {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        stub_->Disconnect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(res.success());
    EXPECT_EQ(res.msg(), "Disconnection Initiated");
    EXPECT_THAT(res.errors(), ::testing::IsEmpty());
    return res;
  }

  std::optional<int> ReadPidFile() {
    std::string text = ReadFile(work_ / "tunnel-pid").value_or("");
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return std::atoi(text.c_str());
  }

  // Waits for the pid of the tunnel program started last, and forgets the
  // file so that the next start writes a fresh one.
  pid_t TakeTunnelPid() {
    std::optional<int> pid;
    EXPECT_TRUE(
        WaitUntil([&] { return (pid = ReadPidFile()).has_value(); }, 10s));
    if (!pid.has_value()) return -1;
    std::filesystem::remove(work_ / "tunnel-pid");
    pids_.push_back(*pid);
    return *pid;
  }

  // The arguments that one run of the tunnel program is given, as recorded.
  std::string OneRun() const {
    std::string run;
    for (const std::string& a :
         {std::string("--config"), conf_path_, std::string("--verb"),
          std::string("2"), std::string("--script-security"), std::string("2"),
          std::string("--auth-nocache"), std::string("--dev-node"),
          std::string("VintorellKavo"), std::string("--windows-driver"),
          std::string("wintun")}) {
      run += a + "\n";
    }
    return run + "---\n";
  }

  TempDir work_;
  // A blank inside, to show that it travels as one argument. It goes into a
  // directory of the working directory and out again, so that it still names
  // the profile the service writes and checks, as it must.
  std::string conf_path_ = [this] {
    std::filesystem::create_directory(work_ / "tunnel dir");
    return work_ / "tunnel dir/../conf.ovpn";
  }();
  FakeAPI api_;
  std::string port_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
  std::vector<pid_t> pids_;
};

TEST_F(TunnelE2ETest, ConnectStartsTheTunnelAndDisconnectStopsIt) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  auto details = [&] {
    pb_kavo_sock::ConnectionDetailsResponse res;
    EXPECT_TRUE(stub_
                    ->GetConnectionDetails(Deadline().get(),
                                           pb_kavo_sock::EmptyReq(), &res)
                    .ok());
    return std::to_string(res.data_free_allowance().total()) + "/" +
           std::to_string(res.data_free_allowance().used());
  };
  EXPECT_EQ(details(), "10000/1000") << "before any sign-in";

  EventStream stream(stub_.get());
  pb_kavo_sock::StandardResponse res = Connect();
  EXPECT_TRUE(res.success());
  EXPECT_EQ(res.msg(), "Connection Initiated");
  EXPECT_THAT(res.errors(), ::testing::IsEmpty());
  EXPECT_EQ(stream.Next(), "connected");
  pid_t pid = TakeTunnelPid();
  EXPECT_EQ(ReadFile(work_ / "tunnel-args"), OneRun());

  EXPECT_EQ(ReadFile(work_ / "conf.ovpn"), kProfile);
  // Under Wine the file's mode says nothing (Windows keeps an access list,
  // which Wine does not), and no Ctrl-Break reaches the tunnel program: the
  // kill after the grace period ends it.
  const bool wine = kavo::testing::UnderWine();
  if (!wine) {
    struct stat st {};
    ASSERT_EQ(::stat((work_ / "conf.ovpn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << (st.st_mode & 0777);
  }
  EXPECT_EQ(details(), "10000/1000") << "while a tunnel runs";

  // A tunnel that honours the interrupt ends well before the kill timer.
  Disconnect();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, wine ? 10s : 4s);
  EXPECT_TRUE(Ended(pid));
  EXPECT_EQ(stream.Next(500ms), "") << "one event per change";
  EXPECT_THAT(service_->Log(), Not(HasSubstr("marker-Pangolin-5521")))
      << "the profile is never logged";
  EXPECT_THAT(service_->Log(), Not(HasSubstr("published"))) << "not asked for";
}

// The benchmarks time an event from the service's own stamp of its
// publication, which must come before the stream has the event, on the
// clock that the caller reads too.
TEST_F(TunnelE2ETest, EventStampsPrecedeTheirEvents) {
  if (kavo::testing::UnderWine()) {
    GTEST_SKIP() << "not for the Windows build: the benchmarks that read "
                    "these stamps run on Linux";
  }
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour"), std::nullopt,
                                       {{"KAVO_TEST_ONLY_EVENT_STAMPS", "1"}}));
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto stamp = [&](const std::string& event) -> int64_t {
    const std::string mark = "published \"" + event + "\" at ";
    const std::string log = service_->Log();
    const size_t at = log.find(mark);
    if (at == std::string::npos) return -1;
    return std::atoll(log.c_str() + at + mark.size());
  };
  EventStream stream(stub_.get());
  const int64_t before = now_ns();
  EXPECT_TRUE(Connect().success());
  EXPECT_EQ(stream.Next(), "connected");
  const int64_t connected = now_ns();
  TakeTunnelPid();
  Disconnect();
  EXPECT_EQ(stream.Next(), "disconnected");
  const int64_t disconnected = now_ns();
  ASSERT_TRUE(WaitUntil([&] { return stamp("disconnected") > 0; }, 5s))
      << service_->Log();
  EXPECT_GT(stamp("connected"), before);
  EXPECT_LE(stamp("connected"), connected);
  EXPECT_GT(stamp("disconnected"), stamp("connected"));
  EXPECT_LE(stamp("disconnected"), disconnected);
}

TEST_F(TunnelE2ETest, ATunnelThatIgnoresTheInterruptIsKilledAfterTheGrace) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("ignore")));
  EventStream stream(stub_.get());
  ASSERT_TRUE(Connect().success());
  EXPECT_EQ(stream.Next(), "connected");
  pid_t pid = TakeTunnelPid();

  auto asked = std::chrono::steady_clock::now();
  Disconnect();
  // A second Disconnect while the program is still stopping adds nothing:
  // the program ends once, with one "disconnected".
  EXPECT_EQ(stream.Next(300ms), "");
  Disconnect();
  EXPECT_EQ(stream.Next(20s), "disconnected");
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 4s);
  EXPECT_LE(took, 15s);
  EXPECT_TRUE(Ended(pid));
  EXPECT_EQ(stream.Next(1s), "");
}

TEST_F(TunnelE2ETest, DisconnectWithNothingRunningPublishesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  EventStream stream(stub_.get());
  Disconnect();
  EXPECT_TRUE(
      service_->WaitForLog("No connection...nothing to disconnect", 10s))
      << service_->Log();
  EXPECT_EQ(stream.Next(1s), "");
}

TEST_F(TunnelE2ETest, EventsWaitForAStreamAndArriveInProductionOrder) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  ASSERT_TRUE(Connect().success());
  pid_t pid = TakeTunnelPid();
  // The "connected" event is still waiting; the tunnel can be stopped.
  Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 10s));

  EventStream stream(stub_.get());
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(stream.Next(500ms), "");
}

TEST_F(TunnelE2ETest, AStreamClosedAndReopenedGetsTheNextEvent) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  auto closed = std::make_unique<EventStream>(stub_.get());
  LetStreamQueue();
  closed->Close();
  LetStreamQueue();

  EventStream reopened(stub_.get());
  LetStreamQueue();
  ASSERT_TRUE(Connect().success());
  EXPECT_EQ(reopened.Next(), "connected");
  TakeTunnelPid();
  Disconnect();
  EXPECT_EQ(reopened.Next(), "disconnected");
}

TEST_F(TunnelE2ETest, AMissingTunnelProgramFailsTheConnect) {
  std::string missing = work_ / "no-such-tunnel";
  ASSERT_NO_FATAL_FAILURE(StartService(missing));
  EventStream stream(stub_.get());
  pb_kavo_sock::StandardResponse res = Connect();
  EXPECT_FALSE(res.success());
  EXPECT_EQ(res.msg(), "Connection failed to establish");
  // Windows' text for the reason differs, and Wine's from Windows'.
  using Error = ::testing::Matcher<const std::string&>;
  Error error = kavo::testing::UnderWine()
                    ? Error(StartsWith("start " + missing + ": "))
                    : Error(::testing::StrEq("start " + missing +
                                             ": no such file or directory"));
  EXPECT_THAT(res.errors(), ::testing::ElementsAre(error));
  EXPECT_EQ(stream.Next(1s), "") << "nothing was started";

  EXPECT_FALSE(service_->WaitExit(0ms).has_value()) << "the service goes on";
  pb_kavo_sock::ConnectionDetailsResponse details;
  EXPECT_TRUE(stub_
                  ->GetConnectionDetails(Deadline().get(),
                                         pb_kavo_sock::EmptyReq(), &details)
                  .ok());
  Disconnect();
  EXPECT_TRUE(
      service_->WaitForLog("No connection...nothing to disconnect", 10s));
}

TEST_F(TunnelE2ETest, ATunnelThatEndsByItselfIsReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("exit")));
  EventStream stream(stub_.get());
  ASSERT_TRUE(Connect().success());
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_EQ(stream.Next(), "disconnected");
  TakeTunnelPid();

  Disconnect();
  EXPECT_TRUE(
      service_->WaitForLog("No connection...nothing to disconnect", 10s))
      << service_->Log();
  EXPECT_EQ(stream.Next(1s), "");
}

TEST_F(TunnelE2ETest, ASecondConnectReplacesTheTunnelAndDisconnectEndsIt) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  EventStream stream(stub_.get());
  ASSERT_TRUE(Connect().success());
  EXPECT_EQ(stream.Next(), "connected");
  pid_t first = TakeTunnelPid();
  pb_kavo_sock::StandardResponse again = Connect();
  EXPECT_TRUE(again.success());
  EXPECT_EQ(again.msg(), "Connection Initiated");
  // The old program's end reaches the UI before the new one's start.
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(stream.Next(), "connected");
  pid_t second = TakeTunnelPid();
  EXPECT_NE(first, second);
  EXPECT_TRUE(Ended(first));
  EXPECT_EQ(ReadFile(work_ / "tunnel-args"), OneRun() + OneRun())
      << "the same command line twice";

  Disconnect();
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_TRUE(WaitUntil(
      [&] { return kavo::testing::RunningProcesses(work_.path()).empty(); },
      5s))
      << "no tunnel program is left";
  EXPECT_EQ(stream.Next(500ms), "");
}

// Events that waited for a stream all arrive, even when each UI closes its
// stream right after the first event it reads.
TEST_F(TunnelE2ETest, QueuedEventsReachStreamsThatCloseAfterTheirFirst) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  // Five programs, each replaced by the next, and the last one stopped:
  // ten events and no stream to take them.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Connect().success());
    TakeTunnelPid();
  }
  Disconnect();
  ASSERT_TRUE(WaitUntil(
      [&] { return kavo::testing::RunningProcesses(work_.path()).empty(); },
      10s));
  LetStreamQueue();  // the last "disconnected" follows the program's end

  std::vector<std::string> received;
  for (int i = 0; i < 20 && received.size() < 10; ++i) {
    std::unique_ptr<grpc::ClientContext> ctx = Deadline(5s);
    auto reader = stub_->SockUpdates(ctx.get(), pb_kavo_sock::EmptyReq());
    pb_kavo_sock::SockUpdateResponse r;
    if (reader->Read(&r)) received.push_back(r.type());
    ctx->TryCancel();
    (void)reader->Finish();
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("connected");
    expected.push_back("disconnected");
  }
  EXPECT_EQ(received, expected);
  EventStream rest(stub_.get());
  EXPECT_EQ(rest.Next(500ms), "") << "each event once";
}

// A local caller that repeats Disconnect as fast as it can, with no stream
// open: the tunnel stops once, the UI later gets one "disconnected", and the
// service's threads stay bounded by what is open.
TEST_F(TunnelE2ETest, AThousandDisconnectsStopTheTunnelOnce) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("ignore")));
  std::this_thread::sleep_for(300ms);  // let start-up threads settle
  const int idle = kavo::testing::ThreadCount(service_->pid());
  ASSERT_GT(idle, 0);
  ASSERT_TRUE(Connect().success());
  pid_t pid = TakeTunnelPid();

  int most = 0;
  for (int i = 0; i < 1000; ++i) {
    Disconnect();
    if (i % 50 == 0) {
      most = std::max(most, kavo::testing::ThreadCount(service_->pid()));
    }
  }
  // The program ignores the interrupt: the one kill follows the grace.
  EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 15s));
  // The tunnel (watcher, reaper) and one stop; the RPC framework may add a
  // few threads of its own under the burst.
  EXPECT_LE(most, idle + 8) << "idle " << idle;

  EventStream stream(stub_.get());
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(stream.Next(1s), "") << "one stop, one event";
  EXPECT_EQ(service_->CountInLog("No connection...nothing to disconnect"), 0);
  int after = kavo::testing::ThreadCount(service_->pid());
  EXPECT_LE(after, idle + 4) << "idle " << idle;
}

// A request to end the service stops the tunnel program first, as a
// Disconnect would, and the service then exits 0.
TEST_F(TunnelE2ETest, TheTunnelEndsWithTheService) {
  KAVO_SKIP_UNDER_WINE(
      "POSIX signals; Windows ends the service with console control "
      "events, which Wine does not deliver");
  struct Case {
    int signal;
    const char* behaviour;
  };
  for (const Case& c : {Case{SIGTERM, "honour"}, Case{SIGINT, "honour"},
                        Case{SIGHUP, "honour"}, Case{SIGTERM, "ignore"}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + c.behaviour);
    ASSERT_NO_FATAL_FAILURE(StartService(Tunnel(c.behaviour)));
    // The log of the working directory is shared by the rounds.
    ASSERT_TRUE(service_->WaitForLog("RPC Service started on " + port_));
    ASSERT_TRUE(Connect().success());
    pid_t pid = TakeTunnelPid();
    ASSERT_TRUE(Running(pid));

    auto asked = std::chrono::steady_clock::now();
    service_->Kill(c.signal);
    EXPECT_EQ(service_->WaitExit(15s), std::optional<int>(0))
        << service_->Log();
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(Running(pid)) << "gone when the service has exited";
    // An ignored interrupt costs the grace period (5 s), no more.
    EXPECT_LT(took, std::string(c.behaviour) == "ignore" ? 8s : 3s);
    EXPECT_TRUE(kavo::testing::RunningProcesses(work_.path()).empty());
    service_.reset();
  }
}

// The tunnel's last event reaches the UI's open stream before the service
// ends; a second request to end it kills a program that ignores its
// interrupt instead of waiting for the grace period.
TEST_F(TunnelE2ETest, TheLastEventReachesTheStreamAndASecondRequestKills) {
  KAVO_SKIP_UNDER_WINE(
      "POSIX signals; Windows ends the service with console control "
      "events, which Wine does not deliver");
  int round = 0;
  for (const char* behaviour : {"honour", "ignore"}) {
    SCOPED_TRACE(behaviour);
    ++round;
    const bool ignores = std::string(behaviour) == "ignore";
    ASSERT_NO_FATAL_FAILURE(StartService(Tunnel(behaviour)));
    // The log of the working directory is shared by the rounds.
    ASSERT_TRUE(service_->WaitForLog("RPC Service started on " + port_));
    EventStream stream(stub_.get());
    LetStreamQueue();
    ASSERT_TRUE(Connect().success());
    ASSERT_EQ(stream.Next(), "connected");
    pid_t pid = TakeTunnelPid();

    service_->Kill(SIGTERM);
    if (ignores) {
      // Once the first request is taken (the rounds share the log): a
      // second one sent earlier would merge with it.
      ASSERT_TRUE(WaitUntil(
          [&] {
            return service_->CountInLog("SIGTERM received, stopping") ==
                   round;
          },
          10s));
      service_->Kill(SIGTERM);
    }
    EXPECT_EQ(stream.Next(), "disconnected") << service_->Log();
    EXPECT_EQ(service_->WaitExit(15s), std::optional<int>(0))
        << service_->Log();
    EXPECT_FALSE(Running(pid));
    if (ignores) {
      EXPECT_EQ(service_->CountInLog("SIGTERM received again"), 1);
      EXPECT_EQ(service_->CountInLog("after its interrupt"), 0)
          << "killed by the second request, not after the grace period";
    }
    service_.reset();
  }
}

TEST_F(TunnelE2ETest, TheServiceWithoutATunnelExitsAtOnceOnARequest) {
  KAVO_SKIP_UNDER_WINE(
      "POSIX signals; Windows ends the service with console control "
      "events, which Wine does not deliver");
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  service_->Kill(SIGTERM);
  EXPECT_EQ(service_->WaitExit(3s), std::optional<int>(0)) << service_->Log();
}

TEST_F(TunnelE2ETest, ConnectionUpdateOpensTheLandingPageEachTimeItIsUp) {
  KAVO_SKIP_UNDER_WINE(
      "Windows finds rundll32 in the system directory before PATH: Wine's "
      "own would open a browser");
  TempDir tools;
  kavo::testing::WriteUrlHandlerScript(tools.path());
  const char* inherited = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(
      StartService(Tunnel("honour"),
                   tools.path() + ":" + (inherited ? inherited : "/usr/bin")));
  auto update = [&](bool up) {
    pb_kavo_sock::ConnectionStatus status;
    status.set_connected(up);
    pb_kavo_sock::EmptyResponse res;
    return stub_->ConnectionUpdate(Deadline().get(), status, &res).ok();
  };
  EXPECT_TRUE(update(false));
  EXPECT_TRUE(update(true));
  EXPECT_TRUE(update(true));

  // The handler gets an absolute https:// address, never a bare host name
  // that it would look up as a file first.
  const std::string once =
      "url.dll,FileProtocolHandler\nhttps://www.kavo.example/\n---\n";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(tools / "rundll32-args").value_or("") == once + once;
      },
      10s))
      << ReadFile(tools / "rundll32-args").value_or("<none>");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadFile(tools / "rundll32-args").value_or(""), once + once)
      << "a report of a tunnel down opens nothing";
  EXPECT_EQ(std::string(svc::kLandingPage), "https://www.kavo.example/");
}

TEST_F(TunnelE2ETest, ConnectionUpdateIsAnsweredWithoutAUrlHandler) {
  KAVO_SKIP_UNDER_WINE(
      "Windows finds rundll32 in the system directory before PATH: Wine's "
      "own would open a browser");
  TempDir empty;
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour"), empty.path()));
  pb_kavo_sock::ConnectionStatus status;
  status.set_connected(true);
  pb_kavo_sock::EmptyResponse res;
  EXPECT_TRUE(stub_->ConnectionUpdate(Deadline().get(), status, &res).ok());
  EXPECT_TRUE(service_->WaitForLog("rundll32", 10s));
  EXPECT_FALSE(service_->WaitExit(0ms).has_value()) << "the service goes on";
  EXPECT_TRUE(stub_->ConnectionUpdate(Deadline().get(), status, &res).ok());
}

TEST_F(TunnelE2ETest, AProfileThatRunsOrLoadsCodeIsRefused) {
  const std::string previous = "client\n# the profile of an earlier Connect\n";
  WriteFile(work_ / "conf.ovpn", previous, 0600);
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  EventStream stream(stub_.get());

  struct Case {
    std::string profile;
    std::string error;
  };
  const Case cases[] = {
      {"client\ndev tun\nup \"/bin/sh -c marker-Echidna-7391\"\n",
       "connect profile refused: line 3: directive 'up' runs a program"},
      {"client\nplugin /tmp/marker-Echidna-7391.so\n",
       "connect profile refused: line 2: directive 'plugin' loads code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    api_.SetProfile(c.profile);
    pb_kavo_sock::StandardResponse res = Connect();
    EXPECT_FALSE(res.success());
    EXPECT_EQ(res.msg(), "Connection failed to establish");
    EXPECT_THAT(res.errors(), ::testing::ElementsAre(c.error));
    EXPECT_EQ(ReadFile(work_ / "conf.ovpn"), previous);
  }
  EXPECT_FALSE(std::filesystem::exists(work_ / "tunnel-args"))
      << "no tunnel program was started";
  EXPECT_EQ(stream.Next(1s), "");
  EXPECT_THAT(service_->Log(), Not(HasSubstr("marker-Echidna")))
      << "the refused profile's content is not logged";
}

TEST_F(TunnelE2ETest, AnUnreachableApiFailsTheConnect) {
  ASSERT_NO_FATAL_FAILURE(StartService(Tunnel("honour")));
  EventStream stream(stub_.get());
  api_.Stop();
  pb_kavo_sock::StandardResponse res = Connect();
  EXPECT_FALSE(res.success());
  EXPECT_EQ(res.msg(), "Connection failed to establish");
  ASSERT_EQ(res.errors_size(), 1);
  EXPECT_THAT(res.errors(0),
              StartsWith("rpc error: code = Unavailable desc = "));
  EXPECT_FALSE(std::filesystem::exists(work_ / "tunnel-args"));
  EXPECT_FALSE(std::filesystem::exists(work_ / "conf.ovpn"));
  EXPECT_EQ(stream.Next(1s), "");
}

}  // namespace
}  // namespace kavo
