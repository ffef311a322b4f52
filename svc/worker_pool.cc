#include "svc/worker_pool.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "svc/mutex.h"

namespace kavo::svc {

struct WorkerPool::State {
  explicit State(absl::Duration timeout) : idle_timeout(timeout) {}

  const absl::Duration idle_timeout;
  // The project's mutex, not absl's: the system's abseil is built without
  // the thread sanitizer's annotations, which would hide this lock from it.
  mutable Mutex mu;
  CondVar work{&mu};  // a task was queued, or the pool is ending
  CondVar left{&mu};  // a thread ended
  // Tasks handed to an idle thread that has not picked them up yet; there
  // are never more of them than threads reserved for them.
  std::deque<std::function<void()>> tasks ABSL_GUARDED_BY(mu);
  // Threads that wait for a task and are not reserved for a queued one.
  size_t idle ABSL_GUARDED_BY(mu) = 0;
  size_t threads ABSL_GUARDED_BY(mu) = 0;
  bool ending ABSL_GUARDED_BY(mu) = false;
  int fail_starts ABSL_GUARDED_BY(mu) = 0;
};

void WorkerPool::Loop(std::shared_ptr<State> s, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // releases what the task held before waiting
    MutexLock lock(&s->mu);
    ++s->idle;
    const auto deadline = std::chrono::steady_clock::now() +
                          absl::ToChronoNanoseconds(s->idle_timeout);
    while (s->tasks.empty() && !s->ending) {
      if (s->work.WaitUntil(deadline)) break;
    }
    if (s->tasks.empty()) {
      // Timed out or ending, and not reserved: Run counts as idle only the
      // threads that it has not handed a task to.
      --s->idle;
      --s->threads;
      s->left.SignalAll();
      return;
    }
    task = std::move(s->tasks.front());
    s->tasks.pop_front();
  }
}

WorkerPool::WorkerPool(absl::Duration idle_timeout)
    : state_(std::make_shared<State>(idle_timeout)) {}

WorkerPool::~WorkerPool() {
  MutexLock lock(&state_->mu);
  state_->ending = true;
  state_->work.SignalAll();
  while (state_->threads > 0) state_->left.Wait();
}

absl::Status WorkerPool::Run(std::function<void()> task) {
  {
    MutexLock lock(&state_->mu);
    if (state_->idle > 0) {
      --state_->idle;
      state_->tasks.push_back(std::move(task));
      state_->work.Signal();
      return absl::OkStatus();
    }
    ++state_->threads;
  }
  std::string failure;
  try {
    {
      MutexLock lock(&state_->mu);
      if (state_->fail_starts > 0) {
        --state_->fail_starts;
        throw std::system_error(EAGAIN, std::generic_category(),
                                "Resource temporarily unavailable");
      }
    }
    std::thread(Loop, state_, std::move(task)).detach();
    return absl::OkStatus();
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  MutexLock lock(&state_->mu);
  --state_->threads;
  state_->left.SignalAll();
  return absl::ResourceExhaustedError("cannot start a thread: " + failure);
}

size_t WorkerPool::ThreadsForTest() const {
  MutexLock lock(&state_->mu);
  return state_->threads;
}

size_t WorkerPool::IdleThreadsForTest() const {
  MutexLock lock(&state_->mu);
  return state_->idle;
}

void WorkerPool::FailThreadStartsForTest(int n) {
  MutexLock lock(&state_->mu);
  state_->fail_starts = n;
}

}  // namespace kavo::svc
