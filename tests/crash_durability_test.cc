// The session survives a crash: the service is killed with SIGKILL right
// after an acknowledged sign-in or sign-out, or at a random moment in a
// stream of them, and the service started again in the same directory opens
// its store and answers what the last acknowledged call left (or what the
// call in flight at the kill left, which may or may not have committed).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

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
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

// Kills right after an acknowledged sign-in (and as many after a sign-out),
// and kills at a random moment. Under Wine a start of the Windows build
// takes about half a second, and the full counts a minute and a half; a
// smaller number of kills there keeps the Windows run short.
int AcknowledgedRounds() { return ::kavo::testing::UnderWine() ? 20 : 50; }
int RandomKills() { return ::kavo::testing::UnderWine() ? 10 : 20; }

enum class Op { kNone, kLogin, kLogout };

class CrashDurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { api_.Start(); }

  void TearDown() override {
    if (service_ == nullptr) return;
    EXPECT_THAT(service_->Log(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(service_->Log(), Not(HasSubstr("runtime error:")));
  }

  // Starts the service in the test's directory and waits until it serves.
  // A service that cannot open its store ends with "Cannot create db"
  // instead. Each start appends to the same log, so readiness is one more
  // start-up line than before.
  void Start() {
    port_ = std::to_string(FreePort());
    const std::string ready = "RPC Service started on ";
    const int before = service_ == nullptr ? 0 : service_->CountInLog(ready);
    service_ = ServiceProcess::Spawn(
        work_.path(), {{"OVPN_PATH", work_ / "tunnel"},
                       {"CONF_PATH", work_ / "conf.ovpn"},
                       {"PORT", port_},
                       {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
                       {"API_RPC_SERVER", "127.0.0.1"},
                       {"API_RPC_PORT", std::to_string(api_.port())},
                       {"API_RPC_TLS", std::nullopt}});
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return service_->CountInLog(ready) > before ||
                 service_->WaitExit(0ms).has_value();
        },
        20s));
    ASSERT_GT(service_->CountInLog(ready), before)
        << "the service did not start again:\n"
        << service_->Log();
    EXPECT_EQ(service_->CountInLog("Cannot create db"), 0);
    stub_ = service_->Stub(port_);
  }

  void Kill() {
    service_->Kill(SIGKILL);
    ASSERT_TRUE(service_->WaitExit(10s).has_value());
  }

  // Sends `op` and answers whether it was acknowledged: the call ended well
  // and its reply says success.
  static bool Send(pb_kavo_sock::Kavo::Stub& stub, Op op) {
    pb_kavo_sock::StandardResponse res;
    grpc::Status st;
    if (op == Op::kLogin) {
      pb_kavo_sock::LoginReq req;
      req.set_username("demo@kavo.test");
      req.set_password("demo-password");
      st = stub.Login(Deadline(10s).get(), req, &res);
    } else {
      st = stub.Logout(Deadline(10s).get(), pb_kavo_sock::EmptyReq(), &res);
    }
    return st.ok() && res.success();
  }

  std::optional<bool> IsLoggedIn() {
    pb_kavo_sock::IsLoggedInResponse res;
    grpc::Status st =
        stub_->IsLoggedIn(Deadline().get(), pb_kavo_sock::EmptyReq(), &res);
    if (!st.ok()) return std::nullopt;
    return res.isloggedin();
  }

  TempDir work_;
  FakeAPI api_;
  std::string port_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> stub_;
};

// Each round first sets the opposite state (acknowledged, no kill), so that
// the call before the kill is the one that changes what the store holds.
TEST_F(CrashDurabilityTest, AcknowledgedSignInSurvivesSigkill) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int round = 0; round < AcknowledgedRounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(Send(*stub_, Op::kLogout));
    ASSERT_TRUE(Send(*stub_, Op::kLogin));
    ASSERT_NO_FATAL_FAILURE(Kill());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(IsLoggedIn(), true) << service_->Log();
  }
}

TEST_F(CrashDurabilityTest, AcknowledgedSignOutSurvivesSigkill) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int round = 0; round < AcknowledgedRounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(Send(*stub_, Op::kLogin));
    ASSERT_TRUE(Send(*stub_, Op::kLogout));
    ASSERT_NO_FATAL_FAILURE(Kill());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(IsLoggedIn(), false) << service_->Log();
  }
}

TEST_F(CrashDurabilityTest,
       KillAtARandomMomentKeepsAnAcknowledgedOrTheInFlightState) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(5, 250);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The state before the first call: whatever the previous round left.
  bool state = IsLoggedIn().value_or(false);
  int determined = 0;
  for (int kill = 0; kill < RandomKills(); ++kill) {
    // A client signs in and out at random until the service goes away;
    // `acked` is the state the last acknowledged call left, `in_flight` the
    // call that was under way when it went.
    std::atomic<bool> killed{false};
    bool acked = state;
    Op in_flight = Op::kNone;
    bool unexpected_failure = false;
    std::thread client([&, seed = rng()] {
      std::mt19937 mine(seed);
      for (int n = 0; n < 100000; ++n) {
        // Mostly the call that keeps the state: a call in flight at the
        // kill then leaves one right answer, which the check can hold the
        // service to.
        const bool flip = mine() % 4 == 0;
        Op op = acked != flip ? Op::kLogin : Op::kLogout;
        in_flight = op;
        if (!Send(*stub_, op)) {
          // Only the kill may end a call badly; it also ends the loop.
          unexpected_failure = !killed;
          return;
        }
        acked = op == Op::kLogin;
        in_flight = Op::kNone;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    killed = true;
    Kill();
    client.join();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(unexpected_failure) << "a call failed before the kill";

    ASSERT_NO_FATAL_FAILURE(Start());
    std::optional<bool> now = IsLoggedIn();
    ASSERT_TRUE(now.has_value());
    const bool in_flight_state = in_flight == Op::kLogin;
    SCOPED_TRACE("kill " + std::to_string(kill) + ": last acknowledged " +
                 (acked ? "signed in" : "signed out") + ", in flight " +
                 (in_flight == Op::kNone    ? "nothing"
                  : in_flight == Op::kLogin ? "a sign-in"
                                            : "a sign-out"));
    if (in_flight == Op::kNone || in_flight_state == acked) {
      EXPECT_EQ(*now, acked) << service_->Log();
      ++determined;
    }
    // Otherwise either answer is right: the call in flight may or may not
    // have committed.
    state = *now;
  }
  RecordProperty("kills_with_one_right_answer", determined);
  std::printf(
      "%d of %d kills had one right answer (no call in flight, or "
      "one that would not change the state)\n",
      determined, RandomKills());
}

}  // namespace
}  // namespace kavo
