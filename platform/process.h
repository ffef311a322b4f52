// Child processes: start a program, interrupt it, terminate it, wait for it.
#ifndef KAVO_PLATFORM_PROCESS_H_
#define KAVO_PLATFORM_PROCESS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavo::platform {

// Where a started child's standard output and standard error go. Its standard
// input is always the null device.
enum class ChildOutput {
  // The service's own standard output and standard error: whatever the child
  // writes reaches them as it is written, unbuffered by the service.
  kInherit,
  // The null device.
  kDiscard,
};

// What becomes of the processes that a started child starts in turn.
enum class ChildTree {
  // The child and everything it starts form one unit, the child's tree.
  // On POSIX the child leads a process group of its own; on Windows it and
  // its descendants run in a job object of their own.
  //  - Interrupt and Terminate reach the whole tree.
  //  - Once the child has ended, for whatever reason, what is left of its
  //    tree is killed (SIGKILL to the group before the child is reaped; the
  //    job is terminated).
  //  - Its end is reported (Wait, WaitFor, HasExited) only once nothing of
  //    the tree is left alive, so that what the tree held (a device,
  //    sockets, files) is free when Wait returns: on POSIX no process of the
  //    group is left but zombies, which hold nothing; on Windows the job has
  //    no active process. A killed process goes within milliseconds; one
  //    that is still there 2 seconds after the kill is stuck in the system,
  //    and the end is reported then anyway. Interrupt and Terminate report
  //    kAlreadyExited as soon as the child itself has ended.
  //  - If the service itself ends without stopping the child, even by a
  //    kill that it cannot handle, the tree is killed too: on Linux the
  //    child carries a parent-death signal (SIGKILL) and a small guard
  //    process in its group (named "kavo-tree-guard" in a process list)
  //    kills the group when the service is gone; on Windows the job kills
  //    its processes when its last handle closes.
  // A descendant that leaves the group on purpose (setsid, setpgid) is out
  // of reach on POSIX. Being outside the service's process group, the tree
  // does not get a terminal's interrupt (Ctrl-C) directly: stopping it is
  // the service's business.
  kBound,
  // Only the child itself is signalled and tracked; what it starts may
  // outlive it, and it may outlive the service. For a program whose purpose
  // is to hand work over to a longer-lived process, such as a URL handler
  // that opens a browser.
  kLoose,
};

// How a process ended.
struct ExitStatus {
  // The exit code when the process ended by itself or by a forced
  // termination on Windows (which gives 1); -1 when a signal ended it or the
  // status could not be learned.
  int code = -1;
  // POSIX only: the signal that ended the process, or 0.
  int signal = 0;
  // Set when the end of the process could not be observed (for instance
  // because something else in this program reaped it). Names the operation,
  // the pid and the system's reason.
  std::string error;

  // True when the process exited by itself with code 0.
  bool Success() const { return error.empty() && signal == 0 && code == 0; }
  // "exit status 3", "signal 9", or the error text.
  std::string ToString() const;
};

// The outcome of Process::Interrupt or Process::Terminate.
struct SignalResult {
  enum class Code {
    kDelivered,      // the request reached the running process
    kAlreadyExited,  // the process had ended; nothing was sent
    kFailed,         // the system refused the request
  };
  Code code = Code::kDelivered;
  // Empty when delivered; otherwise names the operation, the pid and the
  // reason, e.g. "interrupt pid 4242: process already exited".
  std::string error;

  bool delivered() const { return code == Code::kDelivered; }
  bool already_exited() const { return code == Code::kAlreadyExited; }
};

class Process;

// The outcome of Process::Start: exactly one of the two fields is set.
struct StartResult {
  std::shared_ptr<Process> process;
  // "start <program>: <system reason>", e.g.
  // "start /opt/kavo/tunnel: no such file or directory".
  std::string error;
};

// A started child process.
//
// Each child has exactly one reaper, owned by this object's implementation:
// on POSIX a thread started with the child (the thread that starts it, so
// that its parent-death signal is tied to a thread that lives as long as the
// child) reaps it as soon as it exits, whether or not anybody waits, so it
// never stays a zombie; on Windows the process handle is held until the
// last reference goes away, so the pid is not reused meanwhile, and a
// watching thread ends what is left of a bound tree and waits for it to go.
// No signal is ever sent after the child was reaped, so a recycled pid or
// process group is never hit.
//
// Dropping the last reference neither stops nor waits for the child; a
// bound tree is still killed when the child ends.
//
// Thread safety: safe for concurrent use. Any number of threads may wait
// while others interrupt or terminate.
class Process {
 public:
  // Starts `program` with the arguments `args` (not counting the program
  // itself), inheriting the environment and the working directory, standard
  // input on the null device and standard output and error as `output` says.
  // POSIX: a program without a directory separator is looked up through
  // PATH; a full path always works. Windows: `program` must be a full path
  // (with its drive, or a UNC path), and exactly that file runs, with ".exe"
  // appended when its name has no extension; anything else is refused
  // without a search, because the service may run elevated and a search
  // looks first where an unprivileged process can plant a program. Fails
  // when the program cannot be found or executed. Does not wait for the
  // child.
  //
  // `tree` says whether the child's descendants are bound to it (see
  // ChildTree). On Windows the arguments are quoted by the command-line
  // rules of QuoteWindowsArg and the child gets a new (console) process
  // group of its own.
  [[nodiscard]] static StartResult Start(const std::string& program,
                                         const std::vector<std::string>& args,
                                         ChildOutput output,
                                         ChildTree tree = ChildTree::kBound);

#ifdef _WIN32
  // Windows only: like Start, but the child runs with the primary access
  // token `token` (a HANDLE open for TOKEN_QUERY, TOKEN_DUPLICATE and
  // TOKEN_ASSIGN_PRIMARY; not taken over, needed only during the call) in
  // place of the service's own, through CreateProcessWithTokenW. For a
  // program that must run as another security context than the service's,
  // such as the URL handler of an elevated service, which must run as the
  // desktop user.
  //
  // The same rules as Start: `program` must be a full path and exactly that
  // file runs; the arguments are quoted the same way; `tree` binds its
  // descendants the same way (a bound child starts suspended and runs only
  // once in its job). Differences, because the system's secondary logon
  // service creates the process and the child is of another security
  // context: the child inherits no handle at all and gets no standard
  // handles from the service (as ChildOutput::kDiscard, it writes nowhere
  // the service reads); a console program gets a console of its own, never
  // the service's, so Interrupt cannot reach it (kFailed) and it cannot
  // send the service console events; its environment is the token's user's
  // own, as the system makes it for a new process of that user
  // (CreateEnvironmentBlock), not the service's; the working directory is
  // the service's. The caller needs SeImpersonatePrivilege, which elevated
  // administrators and the system account hold. Fails, starting nothing,
  // when `token` is null or the system refuses the start.
  [[nodiscard]] static StartResult StartWithToken(
      void* token, const std::string& program,
      const std::vector<std::string>& args, ChildTree tree = ChildTree::kBound);
#endif

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's process id.
  int pid() const;

  // Asks the child to stop: SIGINT on POSIX (to its whole process group
  // when the tree is bound); on Windows CTRL_BREAK_EVENT to the child's
  // process group, which only reaches it when the service and the child
  // share a console (otherwise the result is kFailed). The child may ignore
  // the request. A no-op reporting kAlreadyExited once the child has ended.
  SignalResult Interrupt();

  // Ends the child at once, with its whole tree when bound: SIGKILL on
  // POSIX (to the process group), on Windows TerminateJobObject (bound) or
  // TerminateProcess, with exit code 1. A no-op reporting kAlreadyExited
  // once the child has ended. Does not wait; Wait() observes the end.
  SignalResult Terminate();

  // Blocks until the child has ended and returns how it ended. Every caller,
  // now or later, gets the same status. For a bound child, returns only once
  // its tree is gone too (see ChildTree::kBound).
  ExitStatus Wait();

  // Like Wait(), but gives up after `timeout` and returns nothing when the
  // child, or for a bound child its tree, is still running then.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);

  // True once Wait() would return at once: the child has ended (and, on
  // POSIX, been reaped) and, when bound, its tree is gone. Never blocks.
  bool HasExited();

 private:
  // Defined per system; shared with the reaper, so it outlives this object
  // while the child runs.
  class Impl;
  explicit Process(std::shared_ptr<Impl> impl);

#ifdef _WIN32
  // Start and StartWithToken; `token` is null for the service's own.
  static StartResult StartImpl(void* token, const std::string& program,
                               const std::vector<std::string>& args,
                               ChildOutput output, ChildTree tree);
#endif

  const std::shared_ptr<Impl> impl_;
};

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_PROCESS_H_
