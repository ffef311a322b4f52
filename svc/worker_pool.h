// WorkerPool: runs tasks on threads that it keeps for reuse, so that a task
// started often (a tunnel's watcher, a stop with its grace period) does not
// start a thread each time.
//
// A thread that has had no task for the idle timeout ends, so the number of
// threads follows the number of tasks that run at once, with a delay. Tasks
// are not queued behind each other: each runs at once, on an idle thread or
// on a new one.
//
// Thread safety: safe for concurrent use.
#ifndef KAVO_SVC_WORKER_POOL_H_
#define KAVO_SVC_WORKER_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace kavo::svc {

class WorkerPool {
 public:
  explicit WorkerPool(absl::Duration idle_timeout);
  // Ends the idle threads and waits until they have left.
  // REQUIRES: no task runs.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` at once on an idle thread, or on a new thread when none is
  // idle. Fails, without running the task, only when a new thread is needed
  // and the system refuses to start one; the error names the reason.
  // A task must not throw.
  [[nodiscard]] absl::Status Run(std::function<void()> task);

  // The number of threads that the pool has, busy or idle.
  size_t ThreadsForTest() const;
  // The number of threads that wait for a task.
  size_t IdleThreadsForTest() const;

  // Makes the next `n` thread starts fail as the system would.
  void FailThreadStartsForTest(int n);

 private:
  struct State;  // shared with the threads, so that it outlives them
  // The body of every pool thread: runs its first task, then waits for more
  // until the idle timeout passes without one.
  static void Loop(std::shared_ptr<State> s, std::function<void()> task);

  const std::shared_ptr<State> state_;
};

}  // namespace kavo::svc

#endif  // KAVO_SVC_WORKER_POOL_H_
