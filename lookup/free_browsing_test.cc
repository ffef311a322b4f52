#include "lookup/free_browsing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lookup/settings.h"
#include "lookup/test_server.h"

namespace kavo::lookup {
namespace {

using ::std::chrono::milliseconds;
using ::std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testutil::Notification;
using testutil::StderrCapture;
using testutil::TestPki;
using testutil::TlsServer;

constexpr char kAborted[] = "checkForFreeBrowsing aborted";
constexpr char kAvailable[] = "Free browsing available";

// Runs RunFreeBrowsingCheck on a thread of its own and waits until the loop
// has stored its cancel function in the slot.
class LoopThread {
 public:
  explicit LoopThread(FreeBrowsingCheckOptions opts) {
    SetFreeBrowsingCancelFunc(nullptr);
    done_ = std::async(std::launch::async, [opts = std::move(opts)] {
      RunFreeBrowsingCheck(opts);
    });
    const steady_clock::time_point deadline =
        steady_clock::now() + std::chrono::seconds(10);
    while (!FreeBrowsingCancelFunc() && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    started_ = static_cast<bool>(FreeBrowsingCancelFunc());
  }
  ~LoopThread() {
    // Never leave a loop running behind a failed assertion.
    CancelFreeBrowsingCheck();
  }

  bool started() const { return started_; }

  // Whether the loop's call returned within a generous bound.
  bool Returned() {
    return done_.wait_for(std::chrono::seconds(10)) ==
           std::future_status::ready;
  }

 private:
  std::future<void> done_;
  bool started_ = false;
};

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(IsFreeBrowsingTest, MatchesTheExactBytesOnly) {
  const std::string partner(Settings::kPartnerEgressAddress);
  EXPECT_TRUE(IsFreeBrowsing(partner));
  const std::string others[] = {
      partner + "\n",
      partner + "\r\n",
      " " + partner,
      "203.0.113.1",
      "203.0.113.100",
      "203.000.113.10",
      "",
      std::string(kFallbackAddress),
      partner + std::string(1, '\0'),
  };
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(IsFreeBrowsing(other));
  }
}

TEST(FreeBrowsingCheckTest, ReportsOnlyAnExactPartnerAddress) {
  TestPki pki;
  struct Case {
    std::string body;
    bool available;
  };
  const Case cases[] = {
      {std::string(Settings::kPartnerEgressAddress), true},
      {std::string(Settings::kPartnerEgressAddress) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TlsServer server(pki.server(), testutil::Answer(200, c.body));
    LookupOptions lookup;
    lookup.url = server.url();
    lookup.ca_file = pki.ca_file();
    Notification checked;
    std::atomic<int> checks{0};
    FreeBrowsingCheckOptions opts;
    opts.period = milliseconds(50);
    opts.check_my_ip = [&] {
      std::string myIP = CheckMyIP(lookup);
      if (++checks == 1) checked.Notify();
      return myIP;
    };

    StderrCapture capture;
    {
      LoopThread loop(opts);
      ASSERT_TRUE(loop.started());
      ASSERT_TRUE(checked.WaitFor(std::chrono::seconds(10)));
      CancelFreeBrowsingCheck();
      ASSERT_TRUE(loop.Returned());
    }
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_GE(lines.size(), 2u);
    // The log line ends at the body's own line break, so both bodies read
    // the same here; only the match tells them apart.
    EXPECT_EQ(lines[0], "My IP address is: 203.0.113.10");
    if (c.available) {
      EXPECT_EQ(lines[1], kAvailable);
      EXPECT_EQ(Count(lines, kAvailable), static_cast<size_t>(checks.load()));
    } else {
      EXPECT_THAT(lines, Not(Contains(kAvailable)));
    }
    EXPECT_EQ(lines.back(), kAborted);
    EXPECT_EQ(Count(lines, kAborted), 1u);
  }
}

TEST(FreeBrowsingCheckTest, NothingHappensInTheFirstPeriodAndCancelEndsIt) {
  std::atomic<int> checks{0};
  FreeBrowsingCheckOptions opts;
  opts.period = milliseconds(1500);
  opts.check_my_ip = [&] {
    ++checks;
    return std::string(kFallbackAddress);
  };

  StderrCapture capture;
  const steady_clock::time_point start = steady_clock::now();
  {
    LoopThread loop(opts);
    ASSERT_TRUE(loop.started());
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(checks.load(), 0) << "checked before the first period ended";

    // Many cancellations from many threads end the loop once.
    const CancelFunc cancel = FreeBrowsingCancelFunc();
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 4; ++i) {
      cancellers.emplace_back([&cancel] {
        for (int j = 0; j < 10; ++j) cancel();
      });
    }
    for (std::thread& t : cancellers) t.join();
    ASSERT_TRUE(loop.Returned());
  }
  // The loop returned on cancellation, not at a tick.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  CancelFreeBrowsingCheck();  // after the end: does nothing
  EXPECT_EQ(checks.load(), 0);
  EXPECT_THAT(capture.Lines(), ElementsAre(kAborted));
}

TEST(FreeBrowsingCheckTest, CancelDuringACheckLetsTheCheckFinish) {
  Notification entered;
  Notification release;
  std::atomic<int> checks{0};
  std::atomic<bool> finished{false};
  FreeBrowsingCheckOptions opts;
  opts.period = milliseconds(20);
  opts.check_my_ip = [&] {
    if (++checks == 1) {
      entered.Notify();
      release.Wait();
      finished = true;
    }
    return std::string(Settings::kPartnerEgressAddress);
  };

  StderrCapture capture;
  {
    LoopThread loop(opts);
    ASSERT_TRUE(loop.started());
    ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
    // Ticks fall due while the check is held, and the cancellation comes
    // from another thread; the check must still run to its end.
    std::thread([] { CancelFreeBrowsingCheck(); }).join();
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_FALSE(finished.load());
    release.Notify();
    ASSERT_TRUE(loop.Returned());
  }
  EXPECT_TRUE(finished.load());
  // The pending tick lost to the cancellation: no further check.
  EXPECT_EQ(checks.load(), 1);
  EXPECT_THAT(capture.Lines(), ElementsAre(kAvailable, kAborted));
}

TEST(FreeBrowsingCheckTest, LongCheckCollapsesTicksAndKeepsToTheGrid) {
  // Period 400ms; the first check (at 400ms) lasts 1000ms, so the ticks at
  // 800ms and 1200ms fall due during it. One check follows at once (1400ms),
  // the next keeps to the grid (1600ms), not to a period after the last
  // check (1800ms).
  constexpr milliseconds kPeriod(400);
  constexpr milliseconds kLong(1000);
  std::mutex mu;
  std::vector<steady_clock::duration> starts;  // since before the loop began
  Notification four;
  const steady_clock::time_point t0 = steady_clock::now();
  FreeBrowsingCheckOptions opts;
  opts.period = kPeriod;
  opts.check_my_ip = [&] {
    size_t n;
    {
      std::lock_guard<std::mutex> l(mu);
      starts.push_back(steady_clock::now() - t0);
      n = starts.size();
    }
    if (n == 1) std::this_thread::sleep_for(kLong);
    if (n == 4) four.Notify();
    return std::string(kFallbackAddress);
  };

  StderrCapture capture;
  {
    LoopThread loop(opts);
    ASSERT_TRUE(loop.started());
    ASSERT_TRUE(four.WaitFor(std::chrono::seconds(20)));
    CancelFreeBrowsingCheck();
    ASSERT_TRUE(loop.Returned());
  }
  std::vector<steady_clock::duration> s;
  {
    std::lock_guard<std::mutex> l(mu);
    s = starts;
  }
  ASSERT_GE(s.size(), 4u);
  // Lower bounds are exact (ticks never come early); upper bounds carry
  // slack for a loaded machine.
  EXPECT_GE(s[0], kPeriod);
  EXPECT_GE(s[1], s[0] + kLong);
  EXPECT_LT(s[1], s[0] + kLong + milliseconds(150)) << "collapsed tick late";
  EXPECT_GE(s[2], 4 * kPeriod);
  EXPECT_LT(s[2] - s[1], milliseconds(350)) << "not on the start's grid";
  EXPECT_GE(s[3], 5 * kPeriod);
  EXPECT_EQ(Count(capture.Lines(), kAborted), 1u);
}

}  // namespace
}  // namespace kavo::lookup
