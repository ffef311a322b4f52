#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix_error.h"
#include "platform/process.h"

#if defined(__linux__)
#include <linux/close_range.h>
#endif

namespace kavo::platform {

// The reaper and the senders of signals share one lock. The reaper first
// waits for the child's end without reaping it (WNOWAIT), so the pid stays
// taken by the zombie, and reaps it only while holding the lock; a sender
// checks `reaped_` and calls kill() under the same lock. A signal therefore
// always reaches this child or its zombie, never a process that took over
// the pid after the reap.
//
// A bound child leads a process group whose id is its pid. While the leader
// is a zombie that id cannot be reused either, so the reaper kills what is
// left of the group (SIGKILL) under the lock just before it reaps the
// leader, and senders signal the group under the same rule.
class Process::Impl {
 public:
  Impl(pid_t pid, bool group) : pid_(pid), group_(group) {}

  pid_t pid() const { return pid_; }

  // Runs on the reaper thread: returns once the child has been reaped.
  void Reap() {
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // Fails at once too (with the same reason) if the wait above failed.
    ExitStatus status;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The leader has ended: nothing it started may stay behind. The guard
      // is a member too and ends here.
      if (group_) ::killpg(pid_, SIGKILL);
      int raw = 0;
      pid_t reaped;
      while ((reaped = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
      }
      if (reaped < 0) {
        status.error = PosixError("wait pid " + std::to_string(pid_), errno);
      } else if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
      }
      status_ = std::move(status);
      reaped_ = true;
    }
    exited_.notify_all();
  }

  SignalResult Send(int signal, const char* operation) {
    const std::string context =
        std::string(operation) + " pid " + std::to_string(pid_);
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_ || IsZombieLocked()) {
      return {SignalResult::Code::kAlreadyExited,
              context + ": process already exited"};
    }
    const int rc = group_ ? ::killpg(pid_, signal) : ::kill(pid_, signal);
    if (rc != 0) {
      return {SignalResult::Code::kFailed, PosixError(context, errno)};
    }
    return {};
  }

  ExitStatus Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    exited_.wait(lock, [this] { return reaped_; });
    return status_;
  }

  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!exited_.wait_for(lock, timeout, [this] { return reaped_; })) {
      return std::nullopt;
    }
    return status_;
  }

  bool HasExited() {
    std::lock_guard<std::mutex> lock(mu_);
    return reaped_;
  }

 private:
  // True when the child has ended but the reaper has not yet taken the lock
  // to reap it: a signal would be lost on it, so it counts as exited.
  bool IsZombieLocked() {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  const pid_t pid_;
  const bool group_;  // the child leads a process group of its own
  std::mutex mu_;
  std::condition_variable exited_;
  bool reaped_ = false;  // guarded by mu_
  ExitStatus status_;    // guarded by mu_; set when reaped_ becomes true
};

namespace {

// Everything a new child needs, prepared before vfork: until its exec the
// child shares this process's memory while other threads run on, so it
// allocates nothing, changes no state of the service, makes only
// async-signal-safe calls and reads only this.
struct ChildPlan {
  // The files to try in order, as execvp would: the program itself when it
  // names a directory, otherwise one entry per PATH element.
  std::vector<std::string> candidates;
  std::vector<char*> argv;
  char** envp = nullptr;
  bool discard_output = false;
  bool bound = false;
  pid_t parent = 0;  // this service
};

// Writes one error number to `fd` and ends the new child.
[[noreturn]] void FailChild(int fd, int error_number) {
  while (::write(fd, &error_number, sizeof(error_number)) < 0 &&
         errno == EINTR) {
  }
  ::_exit(127);
}

// Marks every descriptor from 3 on close-on-exec. Async-signal-safe.
void CloseOnExecFrom3() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Systems without close_range: every descriptor number up to the limit.
  rlimit limit{};
  int end = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    end = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < end; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Points `target` at the null device. Async-signal-safe.
bool OpenNullAs(int target, int flags) {
  const int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool ok = ::dup2(fd, target) == target;
  ::close(fd);
  return ok;
}

// The new child: sets itself up and executes the program, or reports
// why it could not through `report_fd` (close-on-exec, so a successful exec
// closes it without a word). Only async-signal-safe calls from here on.
[[noreturn]] void RunChild(const ChildPlan& plan, int report_fd) {
  // Keep the report channel clear of the standard descriptors set below.
  if (report_fd < 3) {
    const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    report_fd = moved;
  }
  if (plan.bound) {
    if (::setpgid(0, 0) != 0) FailChild(report_fd, errno);
#if defined(__linux__)
    // Ends the child when the thread that started it ends, which outlives
    // the child unless the service itself dies. If the service died before
    // the request took hold, nobody is left to signal: give up.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(report_fd, errno);
    if (::getppid() != plan.parent) FailChild(report_fd, ESRCH);
#endif
  }
  // Every signal at its default action, whatever the service ignores
  // (SIGPIPE, for one); the mask is cleared last, once no handler of the
  // service can run here any more.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }
  if (!OpenNullAs(STDIN_FILENO, O_RDONLY)) FailChild(report_fd, errno);
  if (plan.discard_output) {
    if (!OpenNullAs(STDOUT_FILENO, O_WRONLY)) FailChild(report_fd, errno);
    if (::dup2(STDOUT_FILENO, STDERR_FILENO) != STDERR_FILENO) {
      FailChild(report_fd, errno);
    }
  }
  // Descriptors that some library opened without close-on-exec (sockets,
  // the store's files) must not stay open in the program.
  CloseOnExecFrom3();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The search rules of execvp: a missing file or directory moves on to
  // the next candidate; a refused one is remembered and reported if no
  // later candidate runs; any other failure stops the search.
  int error_number = ENOENT;
  bool refused = false;
  for (const std::string& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp);
    error_number = errno;
    if (error_number == EACCES) {
      refused = true;
    } else if (error_number != ENOENT && error_number != ENOTDIR &&
               error_number != ESTALE && error_number != ENODEV &&
               error_number != ETIMEDOUT) {
      FailChild(report_fd, error_number);
    }
  }
  FailChild(report_fd, refused ? EACCES : error_number);
}

// Blocks every signal in the calling thread for the life of the object, so
// that no handler of the service runs in a new child before the child has
// reset the dispositions, and so that a guard starts with all blocked.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Starts the child on the calling thread and waits for its exec. Returns
// its pid, or -1 with `*error_number` set; a child whose exec failed is
// reaped here.
//
// vfork, not fork: the child borrows this process's memory until its exec
// instead of copying the page tables of the whole service, which on a busy
// machine costs milliseconds per start. This thread is suspended meanwhile,
// and the child only reads the plan, makes system calls and never returns.
pid_t Launch(const ChildPlan& plan, int* error_number) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error_number = errno;
    return -1;
  }
  pid_t pid;
  int launch_error = 0;
  {
    AllSignalsBlocked blocked;
    pid = ::vfork();
    if (pid == 0) RunChild(plan, report[1]);
    if (pid < 0) launch_error = errno;
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    *error_number = launch_error;
    return -1;
  }
  // The exec closed the child's write end; before that it may have
  // reported.
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_error, sizeof(child_error))) < 0 &&
         errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(child_error))) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error_number = child_error;
    return -1;
  }
  return pid;
}

#if defined(__linux__)
// The guard of a bound child's group: a process that joins the group, does
// nothing until the service is gone, and then kills the whole group. It
// covers the one case the service cannot handle itself, its own sudden
// death, for the descendants of the child (the child has a parent-death
// signal of its own).
//
// The guard shares the service's memory (CLONE_VM) and runs on a small
// stack of its own, so it costs no copy of the service's memory, neither at
// its start nor later. It therefore makes raw system calls only, touches no
// library state, and reads nothing but its own stack.
struct GuardStart {
  pid_t group;
  pid_t parent;
};

constexpr size_t kGuardStackSize = 64 * 1024;

// glibc's own name for clone. A thread sanitizer intercepts clone() as a
// fork and runs its fork bookkeeping in the new process, which must not
// happen in one that shares this process's memory.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg,
                       ...);

__attribute__((no_sanitize("address", "thread", "undefined"))) int RunGuard(
    void* arg) {
  const pid_t group = static_cast<const GuardStart*>(arg)->group;
  const pid_t parent = static_cast<const GuardStart*>(arg)->parent;
  // Every signal stays blocked (the starting thread blocked them all): an
  // interrupt sent to the group must not end the guard. It keeps no
  // descriptor of the service open either (the store's lock among them).
  ::syscall(SYS_close_range, 0U, ~0U, 0U);
  if (::syscall(SYS_setpgid, 0, group) != 0) ::syscall(SYS_exit, 0);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGHUP, 0, 0, 0) != 0 ||
      ::syscall(SYS_getppid) != parent) {
    ::syscall(SYS_kill, -group, SIGKILL);
    ::syscall(SYS_exit, 0);
  }
  // The kernel's signal set: one bit per signal, 64 signals.
  const unsigned long hangup = 1UL << (SIGHUP - 1);
  while (true) {
    const long sig = ::syscall(SYS_rt_sigtimedwait, &hangup, nullptr, nullptr,
                               sizeof(hangup));
    // A hang-up from anyone else (to the whole group, say) is not the
    // service's death: only a new parent is.
    if (sig == SIGHUP && ::syscall(SYS_getppid) != parent) {
      ::syscall(SYS_kill, -group, SIGKILL);
      ::syscall(SYS_exit, 0);
    }
  }
}

// A started guard: its pid and the stack it runs on, which stays mapped
// until the guard has been reaped.
class Guard {
 public:
  Guard() = default;
  ~Guard() {
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (stack_ != nullptr) ::munmap(stack_, kGuardStackSize);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Starts the guard of `group` (a bound child's pid, not yet reaped).
  // Returns false when it could not be started; the child still has its
  // own parent-death signal then.
  bool Start(pid_t group, pid_t parent) {
    void* stack = ::mmap(nullptr, kGuardStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return false;
    stack_ = stack;
    // Copied to the top of the guard's own stack, so that the guard reads
    // nothing of this thread's.
    auto* start = reinterpret_cast<GuardStart*>(static_cast<char*>(stack_) +
                                                kGuardStackSize) -
                  1;
    *start = GuardStart{group, parent};
    pid_t pid;
    {
      AllSignalsBlocked blocked;
      pid = __clone(RunGuard, start, CLONE_VM | SIGCHLD, start);
    }
    if (pid < 0) return false;
    pid_ = pid;
    // The guard joins the group itself too, but it must be a member before
    // the reaper can see the leader end: a guard that joined after the
    // reaper's kill would wait for ever. The leader is not reaped before
    // this thread reaps it, so the group exists.
    if (::setpgid(pid, group) != 0 && ::getpgid(pid) != group) {
      ::kill(pid, SIGKILL);
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = 0;
  void* stack_ = nullptr;
};
#else
class Guard {
 public:
  bool Start(pid_t, pid_t) { return false; }
};
#endif

ChildPlan MakePlan(const std::string& program,
                   std::vector<std::string>& argv_storage, ChildOutput output,
                   ChildTree tree) {
  ChildPlan plan;
  if (program.find('/') != std::string::npos) {
    plan.candidates.push_back(program);
  } else {
    // An unset PATH means the system's default search path, as for execvp;
    // an empty element means the working directory.
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t start = 0;
    while (true) {
      const size_t colon = dirs.find(':', start);
      const std::string dir =
          dirs.substr(start, colon == std::string::npos ? std::string::npos
                                                        : colon - start);
      plan.candidates.push_back(dir.empty() ? program : dir + "/" + program);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (program.empty()) plan.candidates = {program};
  }
  for (std::string& arg : argv_storage) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  plan.envp = environ;
  plan.discard_output = output == ChildOutput::kDiscard;
  plan.bound = tree == ChildTree::kBound;
  plan.parent = ::getpid();
  return plan;
}

}  // namespace

StartResult Process::Start(const std::string& program,
                           const std::vector<std::string>& args,
                           ChildOutput output, ChildTree tree) {
  const std::string context = "start " + program;
  auto argv_storage = std::make_shared<std::vector<std::string>>();
  argv_storage->reserve(args.size() + 1);
  argv_storage->push_back(program);
  argv_storage->insert(argv_storage->end(), args.begin(), args.end());
  auto plan = std::make_shared<ChildPlan>(
      MakePlan(program, *argv_storage, output, tree));

  // The reaper thread starts the child itself: a parent-death signal fires
  // when the starting thread ends, so that thread must live as long as the
  // child, and the reaper does. It hands the outcome of the start back here
  // and then reaps.
  struct Started {
    std::shared_ptr<Impl> impl;
    int error_number = 0;
  };
  auto outcome = std::make_shared<std::promise<Started>>();
  std::future<Started> started = outcome->get_future();
  try {
    // Detached: the thread owns a reference to the state and reaps the
    // child even after every Process reference is gone.
    std::thread([plan, argv_storage, outcome] {
      Started result;
      const pid_t pid = Launch(*plan, &result.error_number);
      if (pid < 0) {
        outcome->set_value(std::move(result));
        return;
      }
      // Destroyed after the reap: it reaps the guard, which the reaper
      // killed with the rest of the group.
      Guard guard;
      if (plan->bound) guard.Start(pid, plan->parent);
      auto impl = std::make_shared<Impl>(pid, plan->bound);
      result.impl = impl;
      outcome->set_value(std::move(result));
      impl->Reap();
    }).detach();
  } catch (const std::system_error& e) {
    return {nullptr, context + ": cannot start reaper thread: " + e.what()};
  }
  Started result = started.get();
  if (result.impl == nullptr) {
    return {nullptr, PosixError(context, result.error_number)};
  }
  return {std::shared_ptr<Process>(new Process(std::move(result.impl))), ""};
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

int Process::pid() const { return impl_->pid(); }

SignalResult Process::Interrupt() { return impl_->Send(SIGINT, "interrupt"); }

SignalResult Process::Terminate() { return impl_->Send(SIGKILL, "terminate"); }

ExitStatus Process::Wait() { return impl_->Wait(); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  return impl_->WaitFor(timeout);
}

bool Process::HasExited() { return impl_->HasExited(); }

}  // namespace kavo::platform
