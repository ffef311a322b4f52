// Helpers for tests that run the service binary or child programs: a
// temporary directory, free ports, small scripts, and the spawned service.
#ifndef KAVO_TESTS_SUPPORT_HARNESS_H_
#define KAVO_TESTS_SUPPORT_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pb/client_sock.grpc.pb.h"

namespace kavo::testing {

// The service under test. By default the binary of this build; the
// environment can name another one and a program that runs it, as
// scripts/test-windows does for the Windows build under Wine:
//   KAVO_TEST_SERVICE          the service binary;
//   KAVO_TEST_SERVICE_RUNNER   a command that runs it (words split on
//                              blanks), e.g. "wine64";
//   KAVO_TEST_TUNNEL_STANDIN   the Windows stand-in of the tunnel program,
//                              used by WriteTunnelScript under Wine.
// Whether the service runs under Wine (the runner's name starts with
// "wine").
bool UnderWine();

// Skips the rest of the test when the service runs under Wine, naming what
// Wine cannot do.
#define KAVO_SKIP_UNDER_WINE(reason)                  \
  do {                                                \
    if (::kavo::testing::UnderWine()) {               \
      GTEST_SKIP() << "not under Wine: " << (reason); \
    }                                                 \
  } while (false)

// Skips the rest of the test when the service is the Windows build (under
// Wine), naming why the check means nothing for Windows.
#define KAVO_SKIP_FOR_WINDOWS(reason)                            \
  do {                                                           \
    if (::kavo::testing::UnderWine()) {                          \
      GTEST_SKIP() << "not for the Windows build: " << (reason); \
    }                                                            \
  } while (false)

// Waits until no process holds a record lock on `file` (or it is gone), at
// most `timeout`; true when none does. Under Wine a program's file locks
// are held by Wine's server on its behalf, and released only once the
// server has seen the program end, which can be after the program's
// process has been reaped: a test that opens a store the Windows build
// used waits for this first.
bool WaitUntilUnlocked(const std::string& file,
                       std::chrono::milliseconds timeout);

// `path` (absolute) as a Windows program under Wine names it: drive Z: is
// the root, e.g. Z:\tmp\x for /tmp/x.
std::string WinePath(const std::string& path);

// A fresh directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, below the ephemeral
// range (20000-32000), so that no outgoing connection takes it meanwhile.
// Each port is handed out once per process, and never while another test
// process that uses this function holds it (a lock file per port, under
// $TMPDIR/kavo-test-ports, held until the process ends): tests that CTest
// runs side by side would otherwise now and then pick the same port in the
// moment before one of them binds it. Thread-safe.
int FreePort();

// Writes `content` to `path` with the given mode.
void WriteFile(const std::string& path, std::string_view content,
               int mode = 0644);
// The whole content of `path`, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// The lines of `text` without their line breaks; a final line break ends
// the last line rather than starting an empty one.
std::vector<std::string> Lines(const std::string& text);

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout);

// A stand-in tunnel program: writes its arguments one per line to
// `<dir>/tunnel-args` (appending a line "---" after each run), its pid to
// `<dir>/tunnel-pid`, then behaves as `behaviour` says:
//   "honour"  exits 0 on an interrupt;
//   "ignore"  ignores interrupts (only a kill ends it);
//   "exit"    exits by itself with status 3 after writing its files.
// Returns the script's path. Under Wine it is a copy of the Windows
// stand-in (KAVO_TEST_TUNNEL_STANDIN) named tunnel-<behaviour>.exe, which
// does the same, and returns its Windows path (Z:\...); it cannot tell
// "honour" from "ignore" there, since Wine delivers no Ctrl-Break.
std::string WriteTunnelScript(const std::string& dir,
                              const std::string& behaviour);

// The stand-in of WriteTunnelScript that first starts a background child
// of its own (a long sleep) and writes that child's pid to
// `<dir>/tunnel-child-pid`, then goes on as WriteTunnelScript's stand-in
// with `behaviour` in the same process. Returns the script's path. Under
// Wine it is the Windows stand-in named tunnel-<behaviour>-with-child.exe,
// whose child is another copy, tunnel-child.exe (Linux pids in both files).
std::string WriteTunnelScriptWithChild(const std::string& dir,
                                       const std::string& behaviour);

// A stand-in URL handler named "rundll32" in `dir` that appends its
// arguments (one per line, then "---") to `<dir>/rundll32-args`.
void WriteUrlHandlerScript(const std::string& dir);

// The service binary, spawned in a working directory with the given
// variables (unset ones are left out; PATH is inherited unless given). Its
// standard output and error go to `<workdir>/service.log`. Log() reads
// them as they are, byte for byte (a Windows build writes one "\n" per line
// too), less Wine's own complaints.
class ServiceProcess {
 public:
  // Spawns the service. `env` holds the variables to set; a value of
  // std::nullopt leaves a variable unset.
  static std::unique_ptr<ServiceProcess> Spawn(
      const std::string& workdir,
      const std::map<std::string, std::optional<std::string>>& env);
  // Spawns the service as Spawn does, with its limit on open descriptors
  // set to `soft` and `hard` (set before it starts; the test's own limit is
  // left alone).
  static std::unique_ptr<ServiceProcess> SpawnWithDescriptorLimit(
      const std::string& workdir,
      const std::map<std::string, std::optional<std::string>>& env, int soft,
      int hard);
  // Spawns the service as Spawn does, run by the command `prefix` (its
  // words, e.g. setpriv and its options, which must end by executing the
  // command that follows, so that pid() is the service's).
  static std::unique_ptr<ServiceProcess> SpawnWithPrefix(
      const std::string& workdir,
      const std::map<std::string, std::optional<std::string>>& env,
      const std::vector<std::string>& prefix);
  ~ServiceProcess();  // kills the process if it still runs

  // Waits until the log holds `needle` (or the process ended).
  bool WaitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for "RPC Service started on".
  bool WaitReady() { return WaitForLog("RPC Service started on "); }
  std::string Log() const;
  // Counts the occurrences of `needle` in the log.
  int CountInLog(std::string_view needle) const;

  // The exit status once the process ended (-1 for a signal), waiting up
  // to `timeout`; nothing when it still runs.
  std::optional<int> WaitExit(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int signal);

  // A client of the local control protocol on 127.0.0.1:`port`.
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> Stub(const std::string& port) const;

  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }

 private:
  ServiceProcess(pid_t pid, std::string log_path)
      : pid_(pid), log_path_(std::move(log_path)) {}
  pid_t pid_;
  std::string log_path_;
  std::optional<int> exit_;
};

// Sends everything written to standard error (fd 2) to a file while it
// lives, so that tests can read the log lines that code under test writes.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // What was written so far.
  std::string Text() const;

 private:
  TempDir dir_;
  int saved_fd_;
};

// The processes, not counting ended ones (zombies), whose command line holds
// `part`, read from the process table. A path also matches in the form a
// Windows program under Wine shows it (Z:\tmp\...).
std::vector<pid_t> RunningProcesses(std::string_view part);

// Whether `pid` names a process that has not ended (a zombie has ended);
// false for a pid of 0 or less.
bool Running(pid_t pid);

// The number of threads of process `pid`, or -1 when it cannot be read.
int ThreadCount(pid_t pid);

// A context with a deadline `timeout` from now.
std::unique_ptr<grpc::ClientContext> Deadline(
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The six variables a service needs to start, for one in `dir` on `port`:
// the tunnel program `dir`/tunnel, the profile `dir`/conf.ovpn, and a
// remote API on a free port where nothing answers (plaintext).
std::map<std::string, std::optional<std::string>> ServiceEnv(
    const TempDir& dir, int port);

}  // namespace kavo::testing

#endif  // KAVO_TESTS_SUPPORT_HARNESS_H_
