// The tunnel program's whole process tree as the service binary runs it:
// whatever the tunnel program starts ends with it, and the tree ends with
// the service even when the service is killed without warning.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
using ::kavo::testing::ReadFile;
using ::kavo::testing::Running;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::testing::IsEmpty;

// The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
struct ProcStat {
  char state = '?';
  int pgrp = 0;
};

std::optional<ProcStat> ReadStat(int pid) {
  std::optional<std::string> stat =
      ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.has_value()) return std::nullopt;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) {
    return std::nullopt;
  }
  ProcStat parsed;
  int ppid = 0;
  if (std::sscanf(stat->c_str() + paren + 2, "%c %d %d", &parsed.state, &ppid,
                  &parsed.pgrp) != 3) {
    return std::nullopt;
  }
  return parsed;
}

// The processes that have not ended and belong to process group `pgrp`.
std::vector<int> LiveMembersOf(int pgrp) {
  std::vector<int> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::optional<ProcStat> stat = ReadStat(pid);
    if (stat.has_value() && stat->pgrp == pgrp && stat->state != 'Z' &&
        stat->state != 'X') {
      members.push_back(pid);
    }
  }
  ::closedir(proc);
  return members;
}

class ProcessTreeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Start();
    api_.SetProfile("client\ndev tun\nremote vpn.example.net 1194\n");
  }

  void TearDown() override {
    // Whatever a failed test left behind; only processes that still run one
    // of this test's scripts or the stand-in's sleep are ended. A Windows
    // stand-in under Wine shows its path as Windows names it.
    const std::string wine_path = kavo::testing::WinePath(work_.path());
    for (int pid : pids_) {
      const std::string cmdline =
          ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmdline.find(work_.path()) != std::string::npos ||
          cmdline.find(wine_path) != std::string::npos ||
          cmdline.rfind("sleep", 0) == 0) {
        ::kill(pid, SIGKILL);
      }
    }
    service_.reset();
  }

  // Spawns the service in `dir` with the stand-in tunnel program that
  // starts a child and then behaves as `behaviour` says.
  void StartService(const std::string& dir, const std::string& behaviour) {
    dir_ = dir;
    std::filesystem::create_directory(dir_);
    const std::string tunnel =
        kavo::testing::WriteTunnelScriptWithChild(dir_, behaviour);
    port_ = std::to_string(FreePort());
    service_ = ServiceProcess::Spawn(
        dir_, {{"OVPN_PATH", tunnel},
               {"CONF_PATH", dir_ + "/conf.ovpn"},
               {"PORT", port_},
               {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
               {"API_RPC_SERVER", "127.0.0.1"},
               {"API_RPC_PORT", std::to_string(api_.port())},
               {"API_RPC_TLS", std::nullopt}});
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->WaitReady()) << service_->Log();
    stub_ = service_->Stub(port_);
  }

  void Call(const char* method) {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        method == std::string("Connect")
            ? stub_->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res)
            : stub_->Disconnect(Deadline().get(), pb_kavo_sock::EmptyReq(),
                                &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(res.success()) << method;
    EXPECT_THAT(res.errors(), IsEmpty()) << method;
  }

  // Waits for a whole pid line in `<dir>/<name>` and remembers the pid for
  // the clean-up.
  int TakePid(const std::string& name) {
    std::string text;
    EXPECT_TRUE(WaitUntil(
        [&] {
          text = ReadFile(dir_ + "/" + name).value_or("");
          return !text.empty() && text.back() == '\n';
        },
        10s))
        << name;
    const int pid = std::atoi(text.c_str());
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // Every process of the tunnel's tree: the program, its child, and any
  // other member of its process group. (Under Wine every Windows process is
  // a Linux session of its own: there the program and its child are what
  // is checked, and Windows ends the tree through the job it runs in.)
  void ExpectTreeGone(int tunnel, int child) {
    // Under Wine no Ctrl-Break reaches the tunnel program: a Disconnect
    // ends it by the kill after the five-second grace period.
    const auto wait = kavo::testing::UnderWine() ? 10s : 5s;
    EXPECT_TRUE(WaitUntil([&] { return !Running(tunnel); }, wait))
        << "the tunnel program " << tunnel << " still runs";
    EXPECT_TRUE(WaitUntil([&] { return !Running(child); }, 5s))
        << "the tunnel program's child " << child << " still runs";
    EXPECT_TRUE(WaitUntil([&] { return LiveMembersOf(tunnel).empty(); }, 5s))
        << "processes left in the tunnel's group: "
        << ::testing::PrintToString(LiveMembersOf(tunnel));
    for (int pid : LiveMembersOf(tunnel)) pids_.push_back(pid);
  }

  TempDir work_;
  std::string dir_;  // the service's working directory, inside work_
  FakeAPI api_;
  std::string port_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
  std::vector<int> pids_;
};

TEST_F(ProcessTreeE2ETest, TheTunnelsChildEndsWithTheTunnel) {
  const struct {
    const char* behaviour;
    bool disconnect;
  } cases[] = {
      {"honour", true},  // stopped by a Disconnect
      {"exit", false},   // ends by itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ASSERT_NO_FATAL_FAILURE(StartService(work_ / c.behaviour, c.behaviour));
    ASSERT_NO_FATAL_FAILURE(Call("Connect"));
    const int tunnel = TakePid("tunnel-pid");
    const int child = TakePid("tunnel-child-pid");
    ASSERT_GT(tunnel, 0);
    ASSERT_GT(child, 0);
    if (c.disconnect) {
      EXPECT_TRUE(Running(child));
      ASSERT_NO_FATAL_FAILURE(Call("Disconnect"));
    }
    ExpectTreeGone(tunnel, child);
    EXPECT_FALSE(service_->WaitExit(0ms).has_value()) << "the service goes on";
    service_.reset();
  }
}

TEST_F(ProcessTreeE2ETest, TheTunnelTreeEndsWhenTheServiceIsKilled) {
  ASSERT_NO_FATAL_FAILURE(StartService(work_ / "ignore", "ignore"));
  ASSERT_NO_FATAL_FAILURE(Call("Connect"));
  const int tunnel = TakePid("tunnel-pid");
  const int child = TakePid("tunnel-child-pid");
  ASSERT_GT(tunnel, 0);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Running(tunnel));

  // No chance to stop anything: the tree must end by itself.
  service_->Kill(SIGKILL);
  ASSERT_TRUE(service_->WaitExit(10s).has_value());
  ExpectTreeGone(tunnel, child);
}

}  // namespace
}  // namespace kavo
