// The main job of the service as scripts/demo walks it, against the real
// development API server (kavo-dev-api) and through kavoctl as the UI's
// stand-in: sign in, watch the status events, connect, disconnect, sign out.
// Also what the service answers when the remote API refuses the profile
// because the session token is missing or no longer valid.
//
// Against the Windows build under Wine (scripts/test-windows) the same runs
// with the Linux tools, and once more with the Windows build's own
// kavo-dev-api.exe and kavoctl.exe under Wine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/harness.h"

extern char** environ;

namespace kavo {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FreePort;
using ::kavo::testing::ReadFile;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::UnderWine;
using ::kavo::testing::WaitUntil;
using ::kavo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kDemoUser[] = "demo@kavo.test";
constexpr char kDemoMobile[] = "+15550100";
constexpr char kDemoPassword[] = "demo-password";

// The profile the development server is told to issue, byte for byte; the
// marker line must never reach a log.
constexpr char kProfile[] =
    "client\r\ndev tun\r\nproto udp\r\nremote vpn.example.net 1194\r\n"
    "# marker-Quokka-7310\r\nverb 3\r\n";

// A command line: the program and its arguments.
using Command = std::vector<std::string>;

// A child process this test started; killed and reaped when dropped.
class Child {
 public:
  // Starts `argv` with `input` written to its standard input through a pipe
  // (nothing: the null device) and standard output and error to `out_path`
  // (or both to the same file when `err_path` is empty).
  static std::unique_ptr<Child> Start(const Command& argv,
                                      const std::optional<std::string>& input,
                                      const std::string& out_path,
                                      const std::string& err_path = "") {
    int pipe_fds[2] = {-1, -1};
    if (input.has_value() && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.has_value()) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_path.empty()) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input.has_value()) {
      ::close(pipe_fds[0]);
      // The secrets are a line each: far below what a pipe holds, so this
      // write does not wait for the child.
      if (rc == 0) {
        (void)!::write(pipe_fds[1], input->data(), input->size());
      }
      ::close(pipe_fds[1]);
    }
    if (rc != 0) return nullptr;
    return std::unique_ptr<Child>(new Child(pid));
  }

  ~Child() {
    if (!exit_.has_value()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status (-1 for a signal) once it ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (exit_.has_value()) return exit_;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                   timeout)) {
      return std::nullopt;
    }
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }

  // Asks it to stop with `signal`, then kills it if it is still there after
  // `grace`.
  void Stop(int signal, std::chrono::milliseconds grace = 5s) {
    if (exit_.has_value()) return;
    ::kill(pid_, signal);
    if (!Wait(grace).has_value()) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> exit_;
};

// `text` with the "\r\n" line ends of a Windows program's text streams
// made "\n".
std::string WithLf(std::string text) {
  return std::regex_replace(text, std::regex("\r\n"), "\n");
}

// The tools that play the UI and the remote API, and how paths are handed
// to them.
struct Tools {
  Command kavoctl = {KAVO_BINARY_DIR "/kavoctl"};
  Command dev_api = {KAVO_BINARY_DIR "/kavo-dev-api"};
  bool windows = false;

  std::string Path(const std::string& path) const {
    return windows ? ::kavo::testing::WinePath(path) : path;
  }

  // The Windows build's kavoctl.exe and kavo-dev-api.exe beside the
  // service under test, run as the service is (KAVO_TEST_SERVICE_RUNNER);
  // nothing unless the service under test is the Windows build under Wine.
  static std::optional<Tools> Windows() {
    const char* service = std::getenv("KAVO_TEST_SERVICE");
    const char* runner = std::getenv("KAVO_TEST_SERVICE_RUNNER");
    if (!UnderWine() || service == nullptr || runner == nullptr) {
      return std::nullopt;
    }
    const std::filesystem::path dir =
        std::filesystem::path(service).parent_path();
    Command words;
    std::istringstream in(runner);
    for (std::string word; in >> word;) words.push_back(word);
    Tools tools;
    tools.windows = true;
    tools.kavoctl = words;
    tools.kavoctl.push_back((dir / "kavoctl.exe").string());
    tools.dev_api = words;
    tools.dev_api.push_back((dir / "kavo-dev-api.exe").string());
    if (!std::filesystem::exists(tools.kavoctl.back()) ||
        !std::filesystem::exists(tools.dev_api.back())) {
      return std::nullopt;
    }
    return tools;
  }
};

// The development API server on a port of its own choosing, with its
// standard error (where one-time codes appear) in `<dir>/dev-api-<n>.log`.
class DevApi {
 public:
  DevApi(const TempDir& dir, const std::string& profile_path,
         const Tools& tools = Tools())
      : windows_(tools.windows) {
    static int count = 0;
    std::string name = "dev-api-" + std::to_string(++count);
    out_path_ = dir / (name + ".out");
    log_path_ = dir / (name + ".log");
    Command command = tools.dev_api;
    command.insert(command.end(),
                   {"--port", "0", "--profile", tools.Path(profile_path)});
    child_ = Child::Start(command, std::nullopt, out_path_, log_path_);
    if (child_ == nullptr) return;
    const std::regex listening(
        "kavo-dev-api listening on 127\\.0\\.0\\.1:(\\d+)\n");
    WaitUntil(
        [&] {
          std::smatch m;
          std::string out = WithLf(ReadFile(out_path_).value_or(""));
          if (std::regex_search(out, m, listening)) port_ = m[1];
          return !port_.empty() || child_->Wait(0ms).has_value();
        },
        20s);
  }
  ~DevApi() { Stop(); }

  void Stop() {
    // Wine turns no signal into a Ctrl-C for a program without a console.
    if (child_ != nullptr) child_->Stop(windows_ ? SIGKILL : SIGINT);
  }
  // Empty until the server listens.
  const std::string& port() const { return port_; }
  std::string Log() const { return WithLf(ReadFile(log_path_).value_or("")); }

 private:
  std::string out_path_;
  std::string log_path_;
  bool windows_;
  std::string port_;
  std::unique_ptr<Child> child_;
};

struct Outcome {
  std::optional<int> exit;  // nothing when it did not end in time
  std::string output;       // standard output and error together
};

class DemoFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "issued.ovpn", kProfile, 0600);
    api_ = std::make_unique<DevApi>(dir_, dir_ / "issued.ovpn");
    ASSERT_FALSE(api_->port().empty()) << "kavo-dev-api did not start";
    ASSERT_NO_FATAL_FAILURE(StartService());
  }

  void TearDown() override {
    service_.reset();
    if (UnderWine()) {
      // The Windows stand-in, and whatever else runs from this directory.
      for (pid_t pid : kavo::testing::RunningProcesses(dir_.path())) {
        ::kill(pid, SIGKILL);
      }
    }
    // A tunnel stand-in outlives a killed service; end it by its recorded
    // pid, but only while that pid still names the stand-in.
    std::string pid = ReadFile(dir_ / "tunnel-pid").value_or("");
    if (!pid.empty() &&
        ReadFile("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline")
                .value_or("")
                .find("tunnel-honour.sh") != std::string::npos) {
      ::kill(std::stoi(pid), SIGKILL);
    }
    api_.reset();
  }

  void StartService() {
    port_ = std::to_string(FreePort());
    std::string tunnel =
        kavo::testing::WriteTunnelScript(dir_.path(), "honour");
    service_ = ServiceProcess::Spawn(dir_.path(),
                                     {{"OVPN_PATH", tunnel},
                                      {"CONF_PATH", dir_ / "conf.ovpn"},
                                      {"PORT", port_},
                                      {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1"},
                                      {"API_RPC_SERVER", "127.0.0.1"},
                                      {"API_RPC_PORT", api_->port()},
                                      {"API_RPC_TLS", std::nullopt}});
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->WaitReady()) << service_->Log();
  }

  // The command line of kavoctl against the service, with `args`.
  Command KavoctlCommand(const std::vector<std::string>& args) const {
    Command command = tools_.kavoctl;
    command.insert(command.end(), {"--port", port_});
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // Runs kavoctl against the service, with `input` (a secret, say) as its
  // standard input through a pipe.
  Outcome Kavoctl(const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt) {
    std::string out_path = dir_ / "kavoctl.out";
    auto child = Child::Start(KavoctlCommand(args), input, out_path);
    if (child == nullptr) return {};
    Outcome o;
    o.exit = child->Wait(30s);
    o.output = WithLf(ReadFile(out_path).value_or(""));
    return o;
  }

  std::string Status() {
    Outcome o = Kavoctl({"status"});
    EXPECT_EQ(o.exit, 0) << o.output;
    return o.output;
  }

  // The log must never show the password, the profile or a session token
  // of the development server (64 hexadecimal digits).
  void ExpectNoSecretsInLog() {
    std::string log = service_->Log();
    EXPECT_THAT(log, Not(HasSubstr(kDemoPassword)));
    EXPECT_THAT(log, Not(HasSubstr("marker-Quokka-7310")));
    EXPECT_THAT(log, Not(HasSubstr("vpn.example.net")));
    EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-fA-F]{64}")))
        << "a session token in the log";
  }

  // The main job, from sign-in to sign-out, as the demo walks it.
  void SignInConnectDisconnectSignOut() {
    EXPECT_EQ(Status(), "signed out\n");

    Outcome login =
        Kavoctl({"login", "--username", kDemoUser, "--password-stdin"},
                std::string(kDemoPassword) + "\n");
    ASSERT_EQ(login.exit, 0) << login.output;
    EXPECT_EQ(Status(), "signed in\n");

    // The UI's status stream, open before the connect as in the demo.
    auto watch = Child::Start(
        KavoctlCommand({"--timeout", "60", "watch", "--count", "2"}),
        std::nullopt, dir_ / "watch.out");
    ASSERT_NE(watch, nullptr);
    auto watched = [&] {
      return WithLf(ReadFile(dir_ / "watch.out").value_or(""));
    };

    Outcome connect = Kavoctl({"connect"});
    ASSERT_EQ(connect.exit, 0) << connect.output << service_->Log();
    EXPECT_EQ(connect.output, "Connection Initiated\n");

    // The profile on disk is exactly what the development server issued,
    // readable by the owner only. (Under Wine the mode says nothing:
    // Windows keeps an access list, which Wine does not.)
    EXPECT_EQ(ReadFile(dir_ / "conf.ovpn"), kProfile);
    if (!UnderWine()) {
      struct stat st {};
      ASSERT_EQ(::stat((dir_ / "conf.ovpn").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // The tunnel program was handed that file. (The stand-in ends its
    // record with "---"; the file exists before its lines are written.)
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ReadFile(dir_ / "tunnel-args").value_or("").find("---\n") !=
                 std::string::npos;
        },
        10s));
    EXPECT_THAT(*ReadFile(dir_ / "tunnel-args"),
                StartsWith("--config\n" + (dir_ / "conf.ovpn") + "\n"));
    ASSERT_TRUE(WaitUntil([&] { return watched() == "connected\n"; }, 10s))
        << watched();

    // Under Wine no Ctrl-Break reaches the stand-in: the kill after the
    // grace period ends it, well within the watch's wait.
    Outcome disconnect = Kavoctl({"disconnect"});
    ASSERT_EQ(disconnect.exit, 0) << disconnect.output;
    EXPECT_EQ(disconnect.output, "Disconnection Initiated\n");
    EXPECT_EQ(watch->Wait(15s), 0) << "watch did not see two events";
    EXPECT_EQ(watched(), "connected\ndisconnected\n");

    Outcome logout = Kavoctl({"logout"});
    EXPECT_EQ(logout.exit, 0) << logout.output;
    EXPECT_EQ(Status(), "signed out\n");

    ExpectNoSecretsInLog();
  }

  TempDir dir_;
  Tools tools_;
  std::unique_ptr<DevApi> api_;
  std::string port_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(DemoFlowTest, SignInConnectDisconnectSignOut) {
  SignInConnectDisconnectSignOut();
}

// The Windows build's own tools under Wine: kavo-dev-api.exe serves the
// sign-in and the profile, and kavoctl.exe drives the service, reading the
// password from a pipe and following the status stream.
TEST_F(DemoFlowTest, TheWindowsToolsWalkTheSameWay) {
  std::optional<Tools> windows = Tools::Windows();
  if (!windows.has_value()) {
    GTEST_SKIP() << "only against the Windows build under Wine, with "
                    "kavoctl.exe and kavo-dev-api.exe beside the service";
  }
  service_.reset();
  // The new service appends to the same log; move the old one aside so that
  // its start line does not pass for the new one's.
  ASSERT_EQ(::rename((dir_ / "service.log").c_str(),
                     (dir_ / "service-1.log").c_str()),
            0);
  tools_ = *windows;
  api_ = std::make_unique<DevApi>(dir_, dir_ / "issued.ovpn", tools_);
  ASSERT_FALSE(api_->port().empty()) << "kavo-dev-api.exe did not start";
  ASSERT_NO_FATAL_FAILURE(StartService());

  SignInConnectDisconnectSignOut();
}

TEST_F(DemoFlowTest, SignsInWithTheOneTimeCodeTheServerSends) {
  Outcome start = Kavoctl({"otp-start", "--mobile", kDemoMobile});
  ASSERT_EQ(start.exit, 0) << start.output;
  std::smatch token;
  ASSERT_TRUE(
      std::regex_search(start.output, token, std::regex("token: (\\S+)\n")))
      << "no token printed";

  // The development server writes the code on its standard error, as an
  // SMS gateway would deliver it.
  std::smatch code;
  const std::regex sent(std::string("one-time code for \\") + kDemoMobile +
                        ": (\\d{6})\n");
  std::string api_log;
  ASSERT_TRUE(WaitUntil(
      [&] {
        api_log = api_->Log();
        return std::regex_search(api_log, code, sent);
      },
      10s));

  Outcome verify =
      Kavoctl({"otp-verify", "--token", token[1].str(), "--code-stdin"},
              code[1].str() + "\n");
  ASSERT_EQ(verify.exit, 0) << verify.output;
  EXPECT_EQ(Status(), "signed in\n");
  EXPECT_THAT(service_->Log(), Not(HasSubstr(code[1].str())));
  ExpectNoSecretsInLog();
}

// Connect answers the refusal of the remote API in its reply; nothing is
// written and no tunnel program starts.
void ExpectUnauthenticatedConnect(const ServiceProcess& service,
                                  const std::string& port, const TempDir& dir) {
  auto stub = service.Stub(port);
  pb_kavo_sock::StandardResponse res;
  grpc::Status rpc =
      stub->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
  ASSERT_TRUE(rpc.ok()) << rpc.error_message();
  EXPECT_FALSE(res.success());
  EXPECT_EQ(res.msg(), "Connection failed to establish");
  ASSERT_EQ(res.errors_size(), 1);
  EXPECT_THAT(res.errors(0),
              StartsWith("rpc error: code = Unauthenticated desc = "));
  EXPECT_FALSE(ReadFile(dir / "conf.ovpn").has_value());
  EXPECT_FALSE(ReadFile(dir / "tunnel-args").has_value());
}

TEST_F(DemoFlowTest, ConnectWithoutSignInReportsTheRefusal) {
  ExpectUnauthenticatedConnect(*service_, port_, dir_);
}

TEST_F(DemoFlowTest, ConnectWithATokenTheServerNoLongerKnowsReportsTheRefusal) {
  Outcome login =
      Kavoctl({"login", "--username", kDemoUser, "--password-stdin"},
              std::string(kDemoPassword) + "\n");
  ASSERT_EQ(login.exit, 0) << login.output;

  // Both servers start anew: the service takes the stored token, which the
  // new development server (tokens live in its memory) never issued.
  service_.reset();
  // The new service appends to the same log; move the old one aside so that
  // its start line does not pass for the new one's.
  ASSERT_EQ(::rename((dir_ / "service.log").c_str(),
                     (dir_ / "service-1.log").c_str()),
            0);
  api_ = std::make_unique<DevApi>(dir_, dir_ / "issued.ovpn");
  ASSERT_FALSE(api_->port().empty()) << "kavo-dev-api did not start again";
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_EQ(Status(), "signed in\n") << "the token was not kept in the store";

  ExpectUnauthenticatedConnect(*service_, port_, dir_);
}

}  // namespace
}  // namespace kavo
