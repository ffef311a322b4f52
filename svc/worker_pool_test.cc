/*
 * Drives the pool through real threads and checks what a caller can observe: which thread ran a
 * task, how many threads exist, and what a refused start returns. Tasks report back through
 * promises, a notification or an atomic counter. The pool's own bookkeeping changes only after a
 * task returns, so the tests poll for it.
 */
#include "svc/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavo::svc {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition) {
  // Up to 500 sleeps of 10 ms give a condition about five seconds; the check after the loop covers
  // the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(WorkerPoolTest, ATaskAfterAnotherReusesItsThread) {
  WorkerPool pool(absl::Seconds(30));
  std::thread::id first_id, second_id;
  std::promise<void> first, second;
  ASSERT_TRUE(pool.Run([&] {
                    first_id = std::this_thread::get_id();
                    first.set_value();
                  })
                  .ok());
  first.get_future().wait();
  // The promise is set inside the task, before the thread counts itself idle. Without this wait,
  // the second Run could find no idle thread and start another.
  ASSERT_TRUE(WaitFor([&] { return pool.IdleThreadsForTest() == 1; }));
  ASSERT_TRUE(pool.Run([&] {
                    second_id = std::this_thread::get_id();
                    second.set_value();
                  })
                  .ok());
  second.get_future().wait();
  EXPECT_EQ(first_id, second_id);
  EXPECT_EQ(pool.ThreadsForTest(), 1u);
}

TEST(WorkerPoolTest, TasksRunAtOnceSideBySideAndIdleThreadsEnd) {
  WorkerPool pool(absl::Milliseconds(200));
  constexpr int kTasks = 5;
  absl::Notification release;
  std::atomic<int> started{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Run([&] {
                      ++started;
                      // Blocking here keeps the idle count at 0, so each of the five Runs must add
                      // a thread.
                      release.WaitForNotification();
                    })
                    .ok());
  }
  // None waits behind another.
  EXPECT_TRUE(WaitFor([&] { return started == kTasks; }));
  EXPECT_EQ(pool.ThreadsForTest(), static_cast<size_t>(kTasks));
  release.Notify();
  EXPECT_TRUE(WaitFor([&] { return pool.ThreadsForTest() == 0; }))
      << "idle threads end after the timeout";
}

TEST(WorkerPoolTest, AThreadThatCannotStartFailsTheRunWithoutTheTask) {
  WorkerPool pool(absl::Seconds(30));
  pool.FailThreadStartsForTest(1);
  bool ran = false;
  absl::Status status = pool.Run([&] { ran = true; });
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(std::string(status.message()),
              ::testing::StartsWith("cannot start a thread: "));
  // Run counts the thread before starting it and takes that back on failure.
  EXPECT_EQ(pool.ThreadsForTest(), 0u);
  std::promise<void> done;
  ASSERT_TRUE(pool.Run([&] { done.set_value(); }).ok()) << "the next works";
  done.get_future().wait();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kavo::svc
