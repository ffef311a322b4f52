#include <dirent.h>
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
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
//
// The end is reported to waiters in a second step (`ended_`): for a bound
// child only once nothing of its group is left alive, so that nothing the
// tree inherited or opened (a tunnel device, sockets) is still held when a
// waiter goes on to start the next program. The reaper watches the group
// without the lock and sends nothing meanwhile: the leader has been reaped,
// and its group id may be taken over once the group is empty.
class Process::Impl {
 public:
  Impl(pid_t pid, bool group) : pid_(pid), group_(group) {}

  pid_t pid() const { return pid_; }

  // Runs on the reaper thread: returns once the child has been reaped. From
  // then on senders find it exited; waiters learn of the end from
  // ReportEnd().
  void ReapLeader() {
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // Fails at once too (with the same reason) if the wait above failed.
    ExitStatus status;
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

  // Runs on the reaper thread after ReapLeader() (and, for a bound child,
  // after the wait for its group): wakes every waiter.
  void ReportEnd() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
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
    exited_.wait(lock, [this] { return ended_; });
    return status_;
  }

  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!exited_.wait_for(lock, timeout, [this] { return ended_; })) {
      return std::nullopt;
    }
    return status_;
  }

  bool HasExited() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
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
  bool ended_ = false;   // guarded by mu_; set after reaped_, for waiters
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
  // Named for what it is, in place of the name of the service's thread that
  // started it, so that a process list shows what this process is for.
  static const char kName[] = "kavo-tree-guard";
  ::syscall(SYS_prctl, PR_SET_NAME, kName, 0, 0, 0);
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
  // Reaps the guard if TryReap() has not: it was killed with its group, so
  // this wait is short.
  ~Guard() {
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (stack_ != nullptr) ::munmap(stack_, kGuardStackSize);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Reaps the guard if it has ended, without waiting.
  void TryReap() {
    if (pid_ <= 0) return;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Reaped now, or (ECHILD) nothing left to wait for.
    if (reaped != 0) pid_ = 0;
  }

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
  void TryReap() {}
};
#endif

// How long the end of a bound child may wait for the rest of its group
// after the kill. A killed process normally vanishes within milliseconds;
// one that is still there after this is stuck in the kernel (a hung file
// system or device), where a longer wait would not help and a stop must not
// hang for ever. The end is reported then anyway.
constexpr std::chrono::milliseconds kTreeEndBound{2000};

#if defined(__linux__)
// Whether /proc/<pid>/stat names a process of `group` that still holds what
// it has: not a zombie ('Z') or dead ('X'), which hold no descriptor, no
// memory and no device. A zombie whose threads live on (its first thread
// ended alone) is a live process.
bool IsLiveMember(long pid, pid_t group) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // gone meanwhile
  // "pid (name) state ppid pgrp ...": the name is short (64 bytes at most)
  // but may hold anything, ')' included, so the fields are read after the
  // last ')'.
  char stat[256];
  ssize_t got;
  while ((got = ::read(fd, stat, sizeof(stat) - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  const char* paren = std::strrchr(stat, ')');
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  if (paren == nullptr ||
      std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 ||
      pgrp != group) {
    return false;
  }
  if (state == 'X') return false;
  if (state != 'Z') return true;
  std::snprintf(path, sizeof(path), "/proc/%ld/task", pid);
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return false;
  int threads = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++threads;
  }
  ::closedir(tasks);
  return threads > 1;
}
#endif

// Whether nothing of process group `group` is left alive. Sends no signal:
// kill() with signal 0 only asks whether the group exists.
bool GroupIsEmpty(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
#if defined(__linux__)
  // Zombies keep the group in existence; those whose parent is outside this
  // service's reach may stay for as long as that parent lives.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;  // cannot tell: wait for the bound
  bool live = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;  // not a process
    if (IsLiveMember(pid, group)) {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return !live;
#else
  return false;
#endif
}

// Runs on the reaper thread once the leader of `group` has been reaped and
// the group killed: returns when nothing of the group is left alive, or
// after kTreeEndBound. Reaps the guard, a member that is this service's own
// child, as soon as it has ended.
//
// The group id is free for reuse once the group is empty, and an unrelated
// group that took it over could only make this wait until the bound: the
// look at the group sends nothing.
void AwaitEmptyGroup(pid_t group, Guard* guard) {
  const auto deadline = std::chrono::steady_clock::now() + kTreeEndBound;
  // Short pauses at first, as killed processes go within milliseconds.
  std::chrono::milliseconds pause{1};
  while (true) {
    guard->TryReap();
    if (GroupIsEmpty(group)) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{16});
  }
  guard->TryReap();
}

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
      // Killed with the rest of the group when the leader is reaped; reaped
      // while the group empties, or at the latest when destroyed.
      Guard guard;
      if (plan->bound) guard.Start(pid, plan->parent);
      auto impl = std::make_shared<Impl>(pid, plan->bound);
      result.impl = impl;
      outcome->set_value(std::move(result));
      impl->ReapLeader();
      if (plan->bound) AwaitEmptyGroup(pid, &guard);
      impl->ReportEnd();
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
