// Which local programs the service serves: those of its own account and
// root's, never another account's. Other accounts are played by a small
// client run through setpriv, so these tests need root and setpriv and skip
// without them.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/harness.h"

extern char** environ;

namespace kavo {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FreePort;
using ::kavo::testing::ServiceEnv;
using ::kavo::testing::ReadFile;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;

constexpr char kRefused[] = "rpc: refused a local connection from ";
constexpr int kNobody = 65534;
// An account with no processes of its own: neither the service's nor root.
constexpr int kThirdAccount = 65533;

std::string Setpriv() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/setpriv";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Skips the test unless it can run programs as other accounts.
#define SKIP_UNLESS_ACCOUNTS_CAN_BE_CHANGED()                                \
  do {                                                                       \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run other accounts"; \
    if (Setpriv().empty()) GTEST_SKIP() << "needs setpriv (util-linux)";      \
  } while (false)

// The words that run a command as account `uid` (its group the same).
std::vector<std::string> As(int uid) {
  return {Setpriv(), "--reuid=" + std::to_string(uid),
          "--regid=" + std::to_string(uid), "--clear-groups"};
}

std::string CallerProgram() { return KAVO_BINARY_DIR "/tests/kavo-test-caller"; }

// A run of kavo-test-caller: its pid, its output so far, and (once ended)
// its exit status. Its standard input is a pipe that the test closes to end
// a "hold".
class CallerRun {
 public:
  CallerRun(const TempDir& dir, const std::vector<std::string>& prefix,
            const std::vector<std::string>& args)
      : output_(dir / ("caller-" + std::to_string(++runs_) + ".out")) {
    std::vector<std::string> words = prefix;
    words.push_back(CallerProgram());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(),
                      environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~CallerRun() {
    CloseInput();
    if (pid_ > 0 && !status_.has_value()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(output_).value_or(""); }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status, waiting up to 30 s; -1 for a signal or a timeout.
  int Wait() {
    if (!status_.has_value()) {
      int status = 0;
      bool ended = WaitUntil(
          [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30s);
      status_ = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *status_;
  }

 private:
  static inline int runs_ = 0;
  std::string output_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

bool AnswersCall(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = pb_kavo_sock::Kavo::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                grpc::InsecureChannelCredentials(), args));
  pb_kavo_sock::IsLoggedInResponse res;
  return stub->IsLoggedIn(Deadline(5s).get(), pb_kavo_sock::EmptyReq(), &res)
      .ok();
}

int OpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// The service as root: a program of another account is refused, and the
// refusal is logged once with its uid and pid; the same program run as root
// is served. Linux closes the refused connection before any handler, so
// its call fails UNAVAILABLE; the Windows build (under Wine, where accounts
// are the host's) answers its first call PERMISSION_DENIED, and the host's
// process is not known to it.
TEST(CallersTest, ARootServiceRefusesAnotherAccountAndServesRoot) {
  SKIP_UNLESS_ACCOUNTS_CAN_BE_CHANGED();
  TempDir dir;
  int port = FreePort();
  auto service = ServiceProcess::Spawn(dir.path(), ServiceEnv(dir, port));
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitReady()) << service->Log();

  const bool windows = ::kavo::testing::UnderWine();
  CallerRun other(dir, As(kNobody), {"call", std::to_string(port)});
  EXPECT_EQ(other.Wait(), 1) << other.Output();
  if (windows) {
    EXPECT_EQ(other.Output(), "error 7: caller is not this service's user\n");
  } else {
    EXPECT_EQ(other.Output().rfind("error 14:", 0), 0u) << other.Output();
  }
  const std::string pid =
      windows ? "pid unknown" : "pid " + std::to_string(other.pid());
  const std::string line = std::string(kRefused) + "uid " +
                           std::to_string(kNobody) + " (" + pid +
                           "): caller is not this service's user";
  EXPECT_TRUE(service->WaitForLog(line, 5s)) << service->Log();
  EXPECT_EQ(service->CountInLog(kRefused), 1) << service->Log();

  CallerRun root(dir, {}, {"call", std::to_string(port)});
  EXPECT_EQ(root.Wait(), 0) << root.Output();
  EXPECT_EQ(root.Output(), "ok\n");
  EXPECT_TRUE(AnswersCall(port));
  EXPECT_EQ(service->CountInLog(kRefused), 1) << service->Log();
  EXPECT_EQ(service->WaitExit(0ms), std::nullopt) << service->Log();
}

// The service under an unprivileged account: a third account is refused,
// its own account and root are served.
TEST(CallersTest, AnUnprivilegedServiceRefusesAThirdAccount) {
  KAVO_SKIP_UNDER_WINE("Wine runs the service as the test's own account only");
  SKIP_UNLESS_ACCOUNTS_CAN_BE_CHANGED();
  TempDir dir;
  // The service's working directory must be its own.
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  int port = FreePort();
  auto service =
      ServiceProcess::SpawnWithPrefix(dir.path(), ServiceEnv(dir, port),
                                      As(kNobody));
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitReady()) << service->Log();

  CallerRun third(dir, As(kThirdAccount), {"call", std::to_string(port)});
  EXPECT_EQ(third.Wait(), 1) << third.Output();
  // An unprivileged service cannot read another account's descriptors, so
  // the process may stay unknown.
  EXPECT_TRUE(service->WaitForLog(
      std::string(kRefused) + "uid " + std::to_string(kThirdAccount) + " (pid",
      5s))
      << service->Log();

  CallerRun own(dir, As(kNobody), {"call", std::to_string(port)});
  EXPECT_EQ(own.Wait(), 0) << own.Output();
  EXPECT_TRUE(AnswersCall(port));  // this test runs as root
  EXPECT_EQ(service->CountInLog(kRefused), 1) << service->Log();
}

// Connections held by another account used to take every descriptor the
// service allows its connections, so that the UI's own connections were
// closed at accept. Now they are closed at once and hold none; the refusals
// are logged at a bounded rate, with the count of those left out.
TEST(CallersTest, IdleConnectionsOfAnotherAccountDoNotLockTheUiOut) {
  KAVO_SKIP_FOR_WINDOWS(
      "the RPC framework accepts Windows connections itself and checks "
      "their calls; no descriptor reserve is kept there");
  SKIP_UNLESS_ACCOUNTS_CAN_BE_CHANGED();
  constexpr int kHeld = 4200;  // more than the service's 4096 for connections
  // Enough descriptors for the holder (inherited through setpriv) and for
  // the service, which raises its soft limit to this hard one.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2 * kHeld) {
    limit.rlim_max = limit.rlim_cur = 2 * kHeld;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TempDir dir;
  int port = FreePort();
  auto service = ServiceProcess::Spawn(dir.path(), ServiceEnv(dir, port));
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitReady()) << service->Log();
  const int idle_descriptors = OpenDescriptors(service->pid());

  const auto flood_start = std::chrono::steady_clock::now();
  CallerRun holder(dir, As(kNobody),
                   {"hold", std::to_string(port), std::to_string(kHeld)});
  ASSERT_TRUE(WaitUntil(
      [&] { return holder.Output().rfind("held ", 0) == 0; }, 60s))
      << holder.Output();
  const auto flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - flood_start)
                                 .count();
  EXPECT_EQ(holder.Output(), "held " + std::to_string(kHeld) + "\n");

  // While they are all still held: the UI is served, and the service holds
  // none of them.
  EXPECT_TRUE(AnswersCall(port)) << service->Log();
  EXPECT_LT(OpenDescriptors(service->pid()), idle_descriptors + 32);
  const int lines = service->CountInLog(kRefused);
  EXPECT_GE(lines, 1);
  // At most 5 lines in any second that starts with a line.
  EXPECT_LE(lines, 5 * (flood_seconds + 2)) << service->Log();

  // The refusals left out are counted in the next line written: one of the
  // flood's later seconds, or this refusal after a quiet second.
  std::this_thread::sleep_for(1100ms);
  CallerRun late(dir, As(kNobody), {"call", std::to_string(port)});
  EXPECT_EQ(late.Wait(), 1);
  EXPECT_TRUE(service->WaitForLog("more refused since the last such line", 5s))
      << service->Log();
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(service->WaitExit(0ms), std::nullopt) << service->Log();
}

}  // namespace
}  // namespace kavo
