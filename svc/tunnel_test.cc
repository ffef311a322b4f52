// The tunnel program's lifecycle under racing calls: the status events stay
// the tunnel's truth, and the call that came last decides whether a tunnel
// runs. Interleavings that timing would decide are fixed through the
// service's test hooks.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "env/env.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "svc/kavo.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"
#include "tests/support/memory_db.h"

namespace kavo::svc {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::MemoryDB;
using ::kavo::testing::ReadFile;
using ::kavo::testing::StderrCapture;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A gate that a hook waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Start();
    env::Var.APIRPCServer = "127.0.0.1";
    env::Var.APIRPCPort = std::to_string(api_.port());
    env::Var.APIRPCTLS = "";
    env::Var.OVPNPath = dir_ / "tunnel.sh";
    env::Var.ConfPath = dir_ / "conf.ovpn";
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Tasks of the service may outlive a test: the service is kept for the
    // life of the process, as in production (and so not reported as a
    // leak).
    static auto* kept = new std::vector<std::unique_ptr<Service>>;
    kept->push_back(std::make_unique<Service>(&db_));
    service_ = kept->back().get();
    service_->ConnectToAPIRPC();
    service_->SetKillGraceForTest(absl::Milliseconds(300));
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // The tunnel program: records each start in `starts`, and each interrupt
  // in `interrupts`; `on_int` is what it does then.
  void UseTunnel(const std::string& on_int) {
    kavo::testing::WriteFile(
        dir_ / "tunnel.sh",
        "#!/bin/sh\ntrap 'echo $$ >> interrupts; " + on_int +
            "' INT\necho $$ >> starts\nwhile :; do sleep 0.05; done\n",
        0755);
  }
  std::vector<std::string> Lines(const char* name) {
    std::string text = ReadFile(dir_ / name).value_or("");
    return absl::StrSplit(text, '\n', absl::SkipEmpty());
  }
  // Waits until `n` programs have started and set up their interrupt trap.
  bool Started(size_t n) {
    return WaitUntil([&] { return Lines("starts").size() == n; }, 10s);
  }
  // Whether a program this test started still runs.
  bool AnyRunning() {
    for (const std::string& pid : Lines("starts")) {
      if (::kill(std::atoi(pid.c_str()), 0) == 0) return true;
    }
    return false;
  }
  // The next `n` events of the channel; fewer when they do not all come in
  // time. The reader is left behind then: the channel and the service live
  // on.
  std::vector<std::string> Events(size_t n) {
    struct Got {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::string> events;
    };
    auto got = std::make_shared<Got>();
    std::thread([got, n, ch = &service_->GetSockUpdatesChannel()] {
      for (size_t i = 0; i < n; ++i) {
        std::string event = ch->Take();
        std::lock_guard<std::mutex> lock(got->mu);
        got->events.push_back(std::move(event));
        got->cv.notify_all();
      }
    }).detach();
    std::unique_lock<std::mutex> lock(got->mu);
    got->cv.wait_for(lock, 10s, [&] { return got->events.size() == n; });
    return got->events;
  }
  // Whether an event is waiting in the channel now.
  bool EventWaiting() {
    return service_->GetSockUpdatesChannel().Pending() > 0;
  }

  TempDir dir_;
  FakeAPI api_;
  MemoryDB db_;
  Service* service_ = nullptr;
  std::filesystem::path old_cwd_;
};

// A program that ends by itself: its "disconnected" is handed over before
// the next program's "connected", even when a Connect comes while the
// watcher is about to hand it over.
TEST_F(TunnelTest, TheNextConnectedWaitsForThePreviousDisconnected) {
  kavo::testing::WriteFile(dir_ / "tunnel.sh",
                           "#!/bin/sh\necho $$ >> starts\n"
                           "[ -e second ] && exec sleep 1000\nexit 3\n",
                           0755);
  Gate watcher;
  std::atomic<int> held{0};
  service_->SetTunnelHookForTest([&](Service::TunnelPoint point) {
    if (point == Service::TunnelPoint::kBeforeDisconnected &&
        held.fetch_add(1) == 0) {
      watcher.Pass();
    }
  });
  ASSERT_TRUE(service_->ConnectOVPN().ok());
  ASSERT_TRUE(WaitUntil([&] { return held.load() == 1; }, 10s));

  kavo::testing::WriteFile(dir_ / "second", "", 0644);
  auto second = std::async(std::launch::async,
                           [this] { return service_->ConnectOVPN(); });
  // The first program has ended, but until its "disconnected" is out the
  // second one must not start.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(Lines("starts").size(), 1u);
  watcher.Open();
  EXPECT_TRUE(second.get().ok());
  EXPECT_THAT(Events(3), ElementsAre("connected", "disconnected", "connected"));
  service_->DisconnectOVPN();
  EXPECT_THAT(Events(1), ElementsAre("disconnected"));
}

// A Disconnect that arrives while a Connect waits for the old program to
// stop cancels that Connect: no program runs once both are done.
TEST_F(TunnelTest, ADisconnectCancelsAConnectThatWaitsForTheOldProgram) {
  UseTunnel(":");  // ignores the interrupt: the kill follows the grace
  ASSERT_TRUE(service_->ConnectOVPN().ok());
  ASSERT_THAT(Events(1), ElementsAre("connected"));
  ASSERT_TRUE(Started(1));

  auto replacing = std::async(std::launch::async,
                              [this] { return service_->ConnectOVPN(); });
  // The replacing Connect has asked the old program to stop and waits.
  ASSERT_TRUE(WaitUntil([&] { return Lines("interrupts").size() == 1; }, 10s));
  service_->DisconnectOVPN();
  absl::Status replaced = replacing.get();
  EXPECT_TRUE(absl::IsCancelled(replaced)) << replaced;
  EXPECT_EQ(replaced.message(), "a later Disconnect cancelled this Connect");

  EXPECT_THAT(Events(1), ElementsAre("disconnected"));
  EXPECT_TRUE(WaitUntil([&] { return !AnyRunning(); }, 10s));
  EXPECT_EQ(Lines("starts").size(), 1u) << "nothing started after the stop";
  EXPECT_FALSE(EventWaiting());
}

// A Disconnect that arrives while a Connect starts its program finds no
// program yet; the program is stopped for it as soon as it is recorded,
// with its "connected" and its "disconnected".
TEST_F(TunnelTest, ADisconnectDuringTheStartStopsTheNewProgram) {
  UseTunnel("exit 0");
  service_->SetTunnelHookForTest([&](Service::TunnelPoint point) {
    if (point == Service::TunnelPoint::kBeforeStart) service_->DisconnectOVPN();
  });
  StderrCapture log;
  ASSERT_TRUE(service_->ConnectOVPN().ok());
  EXPECT_THAT(Events(2), ElementsAre("connected", "disconnected"));
  EXPECT_TRUE(WaitUntil([&] { return !AnyRunning(); }, 10s));
  EXPECT_FALSE(EventWaiting());
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("nothing to disconnect")));
}

// Connects queued behind a program that ignores its interrupt: the newest
// takes the place of the older ones, which are answered at once, and only
// its program starts, after one grace period.
TEST_F(TunnelTest, QueuedConnectsFoldIntoTheNewest) {
  UseTunnel(":");
  ASSERT_TRUE(service_->ConnectOVPN().ok());
  ASSERT_THAT(Events(1), ElementsAre("connected"));
  ASSERT_TRUE(Started(1));

  constexpr int kConnects = 10;
  std::vector<std::future<absl::Status>> connects;
  for (int i = 0; i < kConnects; ++i) {
    connects.push_back(std::async(std::launch::async,
                                  [this] { return service_->ConnectOVPN(); }));
  }
  for (auto& c : connects) EXPECT_TRUE(c.get().ok());
  EXPECT_THAT(Events(2), ElementsAre("disconnected", "connected"));
  EXPECT_TRUE(Started(2));
  EXPECT_FALSE(EventWaiting()) << "the old program and one new, no more";
  EXPECT_EQ(Lines("interrupts").size(), 1u) << "one stop";
  service_->DisconnectOVPN();
  EXPECT_THAT(Events(1), ElementsAre("disconnected"));
  EXPECT_TRUE(WaitUntil([&] { return !AnyRunning(); }, 10s));
}

// A Connect after a Disconnect brings a tunnel up, even while the
// Disconnect's stop is still under way.
TEST_F(TunnelTest, AConnectAfterADisconnectRuns) {
  UseTunnel(":");
  ASSERT_TRUE(service_->ConnectOVPN().ok());
  ASSERT_TRUE(Started(1));
  service_->DisconnectOVPN();
  ASSERT_TRUE(service_->ConnectOVPN().ok());
  EXPECT_THAT(Events(3), ElementsAre("connected", "disconnected", "connected"));
  EXPECT_TRUE(Started(2));
  EXPECT_TRUE(AnyRunning());
  service_->DisconnectOVPN();
  EXPECT_THAT(Events(1), ElementsAre("disconnected"));
}

// A shutdown stops the program and returns once its "disconnected" is in
// the channel; a second request kills a program that ignores the
// interrupt without waiting for the grace period.
TEST_F(TunnelTest, ShutdownHandsTheLastEventOverAndASecondRequestKills) {
  UseTunnel(":");
  service_->SetKillGraceForTest(absl::Seconds(60));
  ASSERT_TRUE(service_->ConnectOVPN().ok());
  ASSERT_THAT(Events(1), ElementsAre("connected"));
  ASSERT_TRUE(Started(1));
  auto stopping = std::async(std::launch::async,
                             [this] { service_->StopTunnelForShutdown(); });
  ASSERT_TRUE(WaitUntil([&] { return Lines("interrupts").size() == 1; }, 10s));
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  service_->KillTunnelForShutdown();
  stopping.get();
  EXPECT_TRUE(EventWaiting()) << "handed over before the stop returned";
  EXPECT_THAT(Events(1), ElementsAre("disconnected"));
  EXPECT_FALSE(AnyRunning());
  EXPECT_TRUE(absl::IsUnavailable(service_->ConnectOVPN()));
  EXPECT_EQ(Lines("starts").size(), 1u) << "nothing starts after shutdown";
}

// Many requests to open the landing page while one opens it: one URL
// handler, the other requests answered at once.
TEST_F(TunnelTest, LandingPageRequestsFoldIntoTheOneUnderWay) {
  kavo::testing::WriteUrlHandlerScript(dir_.path());
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", (dir_.path() + ":" + saved).c_str(), 1);
  Gate first;
  std::atomic<int> reached{0};
  service_->SetTunnelHookForTest([&](Service::TunnelPoint point) {
    if (point == Service::TunnelPoint::kBeforeUrlHandler) {
      reached.fetch_add(1);
      first.Pass();
    }
  });
  auto opening = std::async(std::launch::async,
                            [this] { service_->OpenInBrowser(kLandingPage); });
  ASSERT_TRUE(WaitUntil([&] { return reached.load() == 1; }, 10s));
  for (int i = 0; i < 1000; ++i) service_->OpenInBrowser(kLandingPage);
  first.Open();
  opening.get();
  EXPECT_EQ(reached.load(), 1);
  const std::string once =
      "url.dll,FileProtocolHandler\nhttps://www.kavo.example/\n---\n";
  EXPECT_EQ(ReadFile(dir_ / "rundll32-args").value_or(""), once);
  // A request after the handler has ended opens the page again.
  service_->OpenInBrowser(kLandingPage);
  EXPECT_EQ(ReadFile(dir_ / "rundll32-args").value_or(""), once + once);
  setenv("PATH", saved.c_str(), 1);
}

TEST(GraceTest, FollowsTheProfilesExitNotification) {
  const absl::Duration otherwise = absl::Seconds(5);
  struct Case {
    int exit_notify;
    absl::Duration grace;
  } cases[] = {
      {0, absl::Seconds(5)},  {1, absl::Seconds(3)},
      {3, absl::Seconds(5)},  {5, absl::Seconds(7)},
      {28, absl::Seconds(30)}, {29, absl::Seconds(30)},
      {3600, absl::Seconds(30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Service::GraceForExitNotify(c.exit_notify, otherwise), c.grace)
        << c.exit_notify;
  }
}

}  // namespace
}  // namespace kavo::svc
