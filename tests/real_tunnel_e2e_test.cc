// The service with its real tunnel program: OpenVPN as the client, started
// by the service in a private network namespace, against a real OpenVPN
// server in another (tests/support/tunnel-lab builds both, with a
// throw-away PKI). A ping to the server's tunnel address is answered only
// through the tunnel. Skipped, with the reason, where the lab cannot run
// (not root, no /dev/net/tun, no 'ip netns', no openvpn); under CI a skip
// is a failure.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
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
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLab = KAVO_SOURCE_DIR "/tests/support/tunnel-lab";

// What the program prints as it ends by a signal it honoured, whichever
// signal it reports (an interrupt with an exit notification is reported as
// a soft SIGTERM).
constexpr char kOwnExitLine[] = "received, process exiting";
// What the service logs when it has to kill a program after the grace.
constexpr char kKilledLine[] = "after its interrupt";

struct Outcome {
  int status;  // the exit status, or -1
  std::string output;
};

// Runs the shell command `command`, its standard output and error together
// kept in a file of `scratch`.
Outcome Shell(const std::string& command, const TempDir& scratch) {
  const std::string out = scratch / "command-output";
  int raw = std::system((command + " >'" + out + "' 2>&1").c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                 ReadFile(out).value_or("")};
}

// lab.env's NAME=VALUE lines.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> vars;
  for (const std::string& line :
       kavo::testing::Lines(ReadFile(path).value_or(""))) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

class RealTunnelE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVO_SKIP_UNDER_WINE("Linux network namespaces and Linux OpenVPN");
    std::filesystem::create_directory(lab_);
    Outcome up = Lab("up");
    if (up.status == 77) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "CI must run the real tunnel: " << up.output;
      }
      GTEST_SKIP() << up.output;
    }
    ASSERT_EQ(up.status, 0) << up.output;
    env_ = ReadEnvFile(lab_ + "/lab.env");
    api_.Start();
  }

  void TearDown() override {
    if (service_ != nullptr) {
      EXPECT_THAT(service_->Log(), Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(service_->Log(), Not(HasSubstr("runtime error:")));
    }
    service_.reset();
    // Pass or fail: every process of both namespaces is ended by pid, and
    // the namespaces are removed (nothing when the lab was never made).
    Outcome down = Lab("down");
    EXPECT_EQ(down.status, 0) << down.output;
  }

  // Serves the lab's profile `name` (with `extra` lines) and starts the
  // service with the lab's tunnel program.
  void StartService(const std::string& name, const std::string& extra = "") {
    std::optional<std::string> profile = ReadFile(lab_ + "/" + name);
    ASSERT_TRUE(profile.has_value()) << name;
    profile_ = *profile + extra;
    api_.SetProfile(profile_);
    const int port = FreePort();
    port_ = std::to_string(port);
    auto env = kavo::testing::ServiceEnv(work_, port);
    env["OVPN_PATH"] = lab_ + "/openvpn";
    env["API_RPC_PORT"] = std::to_string(api_.port());
    service_ = ServiceProcess::Spawn(work_.path(), env);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->WaitReady()) << service_->Log();
    stub_ = service_->Stub(port_);
  }

  bool Connect() {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        stub_->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(res.msg(), "Connection Initiated") << service_->Log();
    return st.ok() && res.success();
  }

  void Disconnect() {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        stub_->Disconnect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(res.success());
  }

  // Whether a ping from the client's namespace to `peer` is answered.
  bool PingThrough(const std::string& peer) {
    return Lab("ping", peer + " 15").status == 0;
  }

  // The pids of the tunnel programs started so far, in order.
  std::vector<pid_t> Programs() {
    std::vector<pid_t> pids;
    for (const std::string& line :
         kavo::testing::Lines(ReadFile(lab_ + "/run-pids").value_or(""))) {
      pids.push_back(std::atoi(line.c_str()));
    }
    return pids;
  }

  // Runs the lab script's `command` on this test's lab.
  Outcome Lab(const std::string& command, const std::string& args = "") {
    return Shell("'" + kLab + "' " + command + " '" + lab_ + "' " + args,
                 work_);
  }

  // Whether the client's namespace has a tunnel device.
  bool TunnelDevice() {
    Outcome links = Shell("'" + env_["LAB_IP"] + "' -n '" +
                              env_["LAB_CLIENT_NS"] + "' -o link show type tun",
                          work_);
    EXPECT_EQ(links.status, 0) << links.output;
    return !links.output.empty();
  }

  // Every program the service started has ended, its device is gone and the
  // client's namespace holds no process.
  void ExpectNothingLeft() {
    for (pid_t pid : Programs()) {
      EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 10s)) << pid;
    }
    EXPECT_FALSE(TunnelDevice());
    Outcome pids = Shell(
        "'" + env_["LAB_IP"] + "' netns pids '" + env_["LAB_CLIENT_NS"] + "'",
        work_);
    EXPECT_EQ(pids.status, 0);
    EXPECT_EQ(pids.output, "") << "processes left in the namespace";
  }

  // The command line that every run must be given, as the lab records it.
  std::string OneRun() const {
    std::string run;
    for (const std::string& a :
         {std::string("--config"), work_ / "conf.ovpn", std::string("--verb"),
          std::string("2"), std::string("--script-security"), std::string("2"),
          std::string("--auth-nocache"), std::string("--dev-node"),
          std::string("VintorellKavo"), std::string("--windows-driver"),
          std::string("wintun")}) {
      run += a + "\n";
    }
    return run + "---\n";
  }

  // Connect: "connected" arrives and a ping to `peer` goes through.
  void ConnectAndPing(EventStream& stream, const std::string& peer) {
    ASSERT_TRUE(Connect());
    EXPECT_EQ(stream.Next(), "connected");
    ASSERT_TRUE(PingThrough(peer)) << service_->Log();
  }

  // Connect, the first packet through the tunnel, Disconnect: the program
  // ends by its interrupt, and nothing of it is left.
  void ConnectPingDisconnect(const std::string& peer) {
    EventStream stream(stub_.get());
    ASSERT_NO_FATAL_FAILURE(ConnectAndPing(stream, peer));
    EXPECT_TRUE(TunnelDevice());
    EXPECT_EQ(ReadFile(work_ / "conf.ovpn"), profile_) << "byte for byte";

    Disconnect();
    EXPECT_EQ(stream.Next(), "disconnected") << service_->Log();
    ExpectNothingLeft();
    EXPECT_EQ(service_->CountInLog(kOwnExitLine), 1) << service_->Log();
    EXPECT_EQ(service_->CountInLog(kKilledLine), 0) << service_->Log();
    EXPECT_EQ(ReadFile(lab_ + "/runs"), OneRun());
  }

  TempDir work_;
  const std::string lab_ = work_ / "lab";
  std::map<std::string, std::string> env_;
  FakeAPI api_;
  std::string profile_;
  std::string port_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
};

TEST_F(RealTunnelE2ETest, ConnectCarriesPacketsAndDisconnectEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(StartService("client.ovpn"));
  ConnectPingDisconnect(env_["LAB_PEER"]);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "conf.ovpn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RealTunnelE2ETest, AProfileWithTlsCrypt) {
  ASSERT_NO_FATAL_FAILURE(StartService("client-tls-crypt.ovpn"));
  ConnectPingDisconnect(env_["LAB_PEER_TLS_CRYPT"]);
}

// The program tells the server it leaves, which takes it three seconds
// after the interrupt: its stop ends by itself, within the grace the
// service gives such a profile, not by the kill.
TEST_F(RealTunnelE2ETest, AProfileWithAnExitNotificationEndsByItself) {
  ASSERT_NO_FATAL_FAILURE(
      StartService("client.ovpn", "explicit-exit-notify 3\n"));
  ConnectPingDisconnect(env_["LAB_PEER"]);
  EXPECT_EQ(service_->CountInLog("exit-with-notification] " +
                                 std::string(kOwnExitLine)),
            1)
      << service_->Log();
}

TEST_F(RealTunnelE2ETest, AConnectWhileConnectedStopsTheOldProgramFirst) {
  ASSERT_NO_FATAL_FAILURE(StartService("client.ovpn"));
  EventStream stream(stub_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectAndPing(stream, env_["LAB_PEER"]));

  ASSERT_TRUE(Connect());
  EXPECT_EQ(stream.Next(), "disconnected");
  EXPECT_EQ(stream.Next(), "connected");
  EXPECT_TRUE(PingThrough(env_["LAB_PEER"])) << service_->Log();
  std::vector<pid_t> programs = Programs();
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_FALSE(Running(programs[0]));
  EXPECT_TRUE(Running(programs[1]));
  EXPECT_EQ(ReadFile(lab_ + "/overlaps"), std::nullopt)
      << "never two programs at once";

  Disconnect();
  EXPECT_EQ(stream.Next(), "disconnected");
  ExpectNothingLeft();
  EXPECT_EQ(service_->CountInLog(kOwnExitLine), 2) << service_->Log();
  EXPECT_EQ(ReadFile(lab_ + "/runs"), OneRun() + OneRun());
}

TEST_F(RealTunnelE2ETest, SigtermToTheServiceStopsTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(StartService("client.ovpn"));
  EventStream stream(stub_.get());
  ASSERT_NO_FATAL_FAILURE(ConnectAndPing(stream, env_["LAB_PEER"]));

  service_->Kill(SIGTERM);
  EXPECT_EQ(stream.Next(), "disconnected") << service_->Log();
  EXPECT_EQ(service_->WaitExit(15s), std::optional<int>(0)) << service_->Log();
  ExpectNothingLeft();
  EXPECT_EQ(service_->CountInLog(kOwnExitLine), 1) << service_->Log();
  EXPECT_EQ(service_->CountInLog(kKilledLine), 0) << service_->Log();
}

}  // namespace
}  // namespace kavo
