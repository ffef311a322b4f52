// The service's connection to the remote API over many sign-ins and
// sign-outs: whether the API answers, is silent or goes away, the service
// keeps one connection to it and no descriptor piles up.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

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

// The descriptors of process `pid`: how many, and the inodes of its sockets.
// Under Wine the service is a Linux process that holds, besides what it
// opened itself (its sockets among them), two pipes to Wine's server for
// each of its threads; those follow the size of the thread pool and are
// not counted.
struct Descriptors {
  int count = 0;
  std::set<std::string> sockets;
};

Descriptors DescriptorsOf(pid_t pid) {
  const bool wine = ::kavo::testing::UnderWine();
  Descriptors d;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return d;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t n =
        ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    std::string link(target, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (wine && link.rfind("pipe:[", 0) == 0) continue;
    ++d.count;
    if (link.rfind("socket:[", 0) == 0) {
      d.sockets.insert(link.substr(8, link.size() - 9));
    }
  }
  ::closedir(fds);
  return d;
}

// How many of `sockets` are TCP connections to port `port` (IPv4 and IPv6
// tables both: the service dials an IPv4 address on an IPv6 socket).
int ConnectionsTo(const std::set<std::string>& sockets, int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, skip, inode;
      fields >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> inode;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || sockets.count(inode) == 0) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// A remote API that accepts connections (the kernel completes them) and
// never reads or answers: a peer that hangs.
class SilentAPI {
 public:
  SilentAPI() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentAPI() { ::close(fd_); }
  SilentAPI(const SilentAPI&) = delete;
  SilentAPI& operator=(const SilentAPI&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RemoteConnectionE2ETest : public ::testing::Test {
 protected:
  void StartService(int api_port) {
    port_ = std::to_string(FreePort());
    service_ = ServiceProcess::Spawn(
        work_.path(), {{"OVPN_PATH", work_ / "tunnel"},
                       {"CONF_PATH", work_ / "conf.ovpn"},
                       {"PORT", port_},
                       {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
                       {"API_RPC_SERVER", "127.0.0.1"},
                       {"API_RPC_PORT", std::to_string(api_port)},
                       {"API_RPC_TLS", std::nullopt},
                       {"KAVO_TEST_ONLY_REMOTE_DEADLINE_MS", "300"}});
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->WaitReady()) << service_->Log();
    stub_ = service_->Stub(port_);
  }

  // One sign-in and one sign-out through the local API; true when the
  // sign-in succeeded. Both are answered either way.
  bool SignInAndOut() {
    pb_kavo_sock::LoginReq req;
    req.set_username("ada");
    req.set_password("pw-4411");
    pb_kavo_sock::StandardResponse in, out;
    EXPECT_TRUE(stub_->Login(Deadline().get(), req, &in).ok());
    EXPECT_TRUE(
        stub_->Logout(Deadline().get(), pb_kavo_sock::EmptyReq(), &out).ok());
    return in.success();
  }

  // Waits (a little) until the service holds at most `fds` descriptors and
  // at most one connection to `api_port`; says what it holds otherwise.
  void ExpectSettled(int fds, int api_port) {
    Descriptors now;
    int connections = 0;
    WaitUntil(
        [&] {
          now = DescriptorsOf(service_->pid());
          connections = ConnectionsTo(now.sockets, api_port);
          return now.count <= fds && connections <= 1;
        },
        5s);
    EXPECT_LE(now.count, fds) << "descriptors now " << now.count;
    EXPECT_LE(connections, 1) << "connections to the API";
  }

  TempDir work_;
  std::string port_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
};

// Descriptors the service may hold above its count after the first cycle:
// the local client's connection may be renewed, and a connection to the API
// may be replaced by another while the old one closes.
constexpr int kSlack = 3;
constexpr int kCycles = 30;

TEST_F(RemoteConnectionE2ETest, SignInsAndOutsLeaveNoConnectionsBehind) {
  FakeAPI api;
  api.Start();
  StartService(api.port());
  ASSERT_TRUE(SignInAndOut());
  const int start = DescriptorsOf(service_->pid()).count;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(SignInAndOut());
  ExpectSettled(start + kSlack, api.port());
  EXPECT_EQ(api.CallsOf("Login").size(), kCycles + 1u);
}

TEST_F(RemoteConnectionE2ETest, ASilentAPILeavesNoConnectionsBehind) {
  SilentAPI api;
  StartService(api.port());
  // Every sign-in runs into the deadline; every sign-out reconnects.
  EXPECT_FALSE(SignInAndOut());
  const int start = DescriptorsOf(service_->pid()).count;
  for (int i = 0; i < kCycles; ++i) ASSERT_FALSE(SignInAndOut());
  ExpectSettled(start + kSlack, api.port());
}

TEST_F(RemoteConnectionE2ETest, AnAPIThatGoesAwayAndComesBackLeavesNoneEither) {
  auto api = std::make_unique<FakeAPI>();
  const int api_port = api->Start(FreePort());
  StartService(api_port);
  ASSERT_TRUE(SignInAndOut());
  const int start = DescriptorsOf(service_->pid()).count;
  for (int round = 0; round < 3; ++round) {
    api->Stop();
    api.reset();
    for (int i = 0; i < kCycles / 3; ++i) EXPECT_FALSE(SignInAndOut());
    api = std::make_unique<FakeAPI>();
    ASSERT_EQ(api->Start(api_port), api_port);
    ASSERT_TRUE(WaitUntil([&] { return SignInAndOut(); }, 20s));
  }
  ExpectSettled(start + kSlack, api_port);
}

}  // namespace
}  // namespace kavo
