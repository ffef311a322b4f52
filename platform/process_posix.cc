#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix_error.h"
#include "platform/process.h"

namespace kavo::platform {

// The reaper and the senders of signals share one lock. The reaper first
// waits for the child's end without reaping it (WNOWAIT), so the pid stays
// taken by the zombie, and reaps it only while holding the lock; a sender
// checks `reaped_` and calls kill() under the same lock. A signal therefore
// always reaches this child or its zombie, never a process that took over
// the pid after the reap.
class Process::Impl {
 public:
  explicit Impl(pid_t pid) : pid_(pid) {}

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
    if (::kill(pid_, signal) != 0) {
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
  std::mutex mu_;
  std::condition_variable exited_;
  bool reaped_ = false;  // guarded by mu_
  ExitStatus status_;    // guarded by mu_; set when reaped_ becomes true
};

namespace {

// Owners of the posix_spawn argument objects, destroyed on every path.
class SpawnFileActions {
 public:
  SpawnFileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int init_error() const { return error_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
};

// Fills the spawn arguments; returns 0 or the first error number.
int PrepareSpawn(ChildOutput output, posix_spawn_file_actions_t* actions,
                 posix_spawnattr_t* attr) {
  int rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO,
                                              "/dev/null", O_RDONLY, 0);
  if (rc == 0 && output == ChildOutput::kDiscard) {
    rc = ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null",
                                            O_WRONLY, 0);
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO,
                                              STDERR_FILENO);
    }
  }
  // Descriptors that some library opened without close-on-exec (sockets,
  // the store's files) must not stay open in the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  // The child starts with no signal blocked and every signal at its default
  // action, whatever the spawning thread blocks or the service ignores
  // (SIGPIPE, for one): an interrupt request must be able to reach it.
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr, &all);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return rc;
}

}  // namespace

StartResult Process::Start(const std::string& program,
                           const std::vector<std::string>& args,
                           ChildOutput output) {
  const std::string context = "start " + program;
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnFileActions actions;
  SpawnAttributes attr;
  int rc = actions.init_error() != 0 ? actions.init_error() : attr.init_error();
  if (rc == 0) rc = PrepareSpawn(output, actions.get(), attr.get());
  if (rc != 0) return {nullptr, PosixError(context, rc)};

  // posix_spawnp searches PATH as execvp does and, in glibc, reports a
  // failed exec (missing program, no execute permission) as its result.
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(),
                      argv.data(), environ);
  if (rc != 0) return {nullptr, PosixError(context, rc)};

  auto impl = std::make_shared<Impl>(pid);
  try {
    // Detached: the thread owns a reference to the state and reaps the
    // child even after every Process reference is gone.
    std::thread([impl] { impl->Reap(); }).detach();
  } catch (const std::system_error& e) {
    // Without a reaper the child would stay a zombie: end and reap it here.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {nullptr, context + ": cannot start reaper thread: " + e.what()};
  }
  return {std::shared_ptr<Process>(new Process(std::move(impl))), ""};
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
