// The service under descriptor exhaustion: a local program holds more
// connections than the service may have descriptors, lets them go, and the
// service must then serve again by itself.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"

namespace kavo {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::FreePort;
using ::kavo::testing::ServiceEnv;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;

// One call on a channel of its own: no connection state or reconnect
// back-off carries over from an earlier attempt.
bool AnswersCall(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = pb_kavo_sock::Kavo::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                grpc::InsecureChannelCredentials(), args));
  pb_kavo_sock::ConnectionDetailsResponse res;
  return stub
      ->GetConnectionDetails(Deadline(2s).get(), pb_kavo_sock::EmptyReq(), &res)
      .ok();
}

// A plain TCP connection to 127.0.0.1:`port` that sends nothing, or -1 when
// the connect did not complete within a second.
int Hold(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many entries /proc/<pid>/<what> has: open descriptors ("fd") or
// threads ("task").
int CountEntries(pid_t pid, const char* what) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// The "soft hard" fields of the "Max open files" line of /proc/<pid>/limits.
std::string DescriptorLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof("Max open files") - 1));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

struct LimitCase {
  const char* name;
  int soft;
  int hard;
};

// The hard limit is what the service can reach at most; the second case
// also shows that it raises its soft limit to it.
constexpr LimitCase kLimits[] = {
    {"soft limit equal to the hard one", 96, 96},
    {"soft limit below the hard one", 40, 160},
};

TEST(ExhaustionTest, ServiceServesAgainAfterItsDescriptorsRanOut) {
  // Windows has no per-process limit on handles or sockets. Under Wine a
  // descriptor limit binds Wine's own processes instead, its server among
  // them, which then fails every Wine program until it exits.
  KAVO_SKIP_FOR_WINDOWS(
      "Windows has no per-process descriptor limit; under Wine the limit "
      "starves Wine's own server");
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int port = FreePort();
    std::unique_ptr<ServiceProcess> service =
        ServiceProcess::SpawnWithDescriptorLimit(dir.path(), ServiceEnv(dir, port),
                                                 c.soft, c.hard);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->WaitReady()) << service->Log();
    EXPECT_EQ(DescriptorLimits(service->pid()),
              std::to_string(c.hard) + " " + std::to_string(c.hard));
    ASSERT_TRUE(AnswersCall(port)) << service->Log();

    // Twice as many connections as the service may hold descriptors; each
    // one the service takes stays open until the test lets it go.
    std::vector<int> held;
    for (int i = 0; i < 2 * c.hard; ++i) {
      int fd = Hold(port);
      if (fd >= 0) held.push_back(fd);
    }
    // The pressure is real: the service holds at least half its limit.
    EXPECT_TRUE(WaitUntil(
        [&] { return CountEntries(service->pid(), "fd") >= c.hard / 2; }, 10s))
        << CountEntries(service->pid(), "fd") << " open";
    EXPECT_EQ(service->WaitExit(0ms), std::nullopt) << service->Log();

    for (int fd : held) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return AnswersCall(port); }, 20s))
        << service->Log();
    EXPECT_EQ(service->WaitExit(0ms), std::nullopt) << service->Log();
  }
}

// Calls that wait on a remote API that does not answer each hold a server
// thread. Past the bound, further calls are answered at once instead of
// each taking one more thread.
TEST(ExhaustionTest, CallsWaitingOnTheRemoteApiHoldABoundedNumberOfThreads) {
  constexpr int kMaxServerThreads = 128;  // the service's bound
  constexpr int kCalls = kMaxServerThreads + 72;
  FakeAPI api;
  api.Start();
  absl::Notification release;
  api.On<::pb::LoginReq, ::pb::LoginResponse>(
      "Login", [&](const ::pb::LoginReq&, ::pb::LoginResponse*) {
        release.WaitForNotificationWithTimeout(absl::Seconds(60));
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "released");
      });
  TempDir dir;
  int port = FreePort();
  auto env = ServiceEnv(dir, port);
  env["API_RPC_PORT"] = std::to_string(api.port());
  std::unique_ptr<ServiceProcess> service =
      ServiceProcess::Spawn(dir.path(), env);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitReady()) << service->Log();

  auto stub = service->Stub(std::to_string(port));
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<pb_kavo_sock::StandardResponse> replies(kCalls);
  std::atomic<int> done{0}, exhausted{0};
  pb_kavo_sock::LoginReq req;
  req.set_username("user");
  req.set_password("secret");
  for (int i = 0; i < kCalls; ++i) {
    contexts.push_back(Deadline(60s));
    stub->async()->Login(
        contexts.back().get(), &req, &replies[i], [&](grpc::Status st) {
          if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
            ++exhausted;
          }
          ++done;
        });
  }
  // The calls past the bound are answered while the others still wait.
  EXPECT_TRUE(WaitUntil([&] { return exhausted.load() > 0; }, 20s))
      << done.load() << " answered";
  int threads = CountEntries(service->pid(), "task");
  // Room for the threads that are not handler threads.
  EXPECT_LE(threads, kMaxServerThreads + 40);

  release.Notify();
  EXPECT_TRUE(WaitUntil([&] { return done.load() == kCalls; }, 30s))
      << done.load() << " of " << kCalls << " answered";
  EXPECT_TRUE(AnswersCall(port)) << service->Log();
  EXPECT_EQ(service->WaitExit(0ms), std::nullopt);
}

}  // namespace
}  // namespace kavo
