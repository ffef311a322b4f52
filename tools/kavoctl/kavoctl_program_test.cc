// Runs the built kavoctl program: what the library tests cannot see is the
// wiring of main (environment, standard input, the terminal check, signals).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
// winsock2.h (which fake_kavo_service.h needs) before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/win32_child.h"
#include "tools/kavoctl/fake_kavo_service.h"

namespace kavo::kavoctl {
namespace {

using ::kavo::kavoctl::testing::FakeKavoService;
using ::kavo::kavoctl::testing::LoopbackServer;
using ::kavo::kavoctl::testing::UnusedLoopbackPort;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

#ifdef _WIN32
const std::string kProgram = ::kavo::win32_child::BuiltProgramPath("kavoctl");
#else
// KAVO_BINARY_DIR has to be a macro that expands to a string literal, because the path is joined
// by literal concatenation.
const std::string kProgram = KAVO_BINARY_DIR "/kavoctl";
#endif

// Copies the whole file through its stream buffer. A file that cannot be opened gives an empty
// string, the same as an empty file, so callers may poll an output file before the program has
// created it.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

#ifdef _WIN32
// One run of the program with a clean environment (PATH, SystemRoot, which
// the system's network library needs, and, when given, PORT), `input` as
// standard input and its output captured in files.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args,
             std::optional<std::string> port_env, const std::string& input) {
    // The process id separates test processes that share a temp directory, and the counter
    // separates runs within one process. The second run of process 4321 gets a name ending in
    // ".4321.2".
    static int runs = 0;
    dir_ = ::testing::TempDir() + "kavoctl_program_test." +
           std::to_string(::GetCurrentProcessId()) + "." +
           std::to_string(++runs);
    EXPECT_TRUE(::CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it. Binary mode keeps "\n" from being written as "\r\n".
    std::ofstream(dir_ + "/in", std::ios::binary) << input;

    std::vector<std::string> entries;
    for (const char* name : {"PATH", "SystemRoot"}) {
      char value[32768];
      const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
      // The call returns the length without the NUL when the value fits, 0 when it fails, and the
      // needed size when the buffer is too small. Only the first case leaves a usable string in
      // `value`.
      if (n > 0 && n < sizeof value) {
        entries.push_back(std::string(name) + "=" + value);
      }
    }
    if (port_env) entries.push_back("PORT=" + *port_env);
    // Windows expects an environment block sorted by name. With these names plain byte order is
    // enough: PATH, PORT, SystemRoot.
    std::sort(entries.begin(), entries.end());
    std::string environment;
    // Each entry keeps its own terminating NUL and one more NUL ends the block, as in
    // "PATH=...\0PORT=5000\0SystemRoot=...\0\0". The block is therefore handled as a std::string
    // and not as a C string.
    for (const std::string& e : entries) environment += e + '\0';
    environment += '\0';

    // TRUE makes the three handles inheritable; without it the child could not use them as its
    // standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Wide sharing lets out() and err() open the files while another handle still has them open
    // for writing.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE in = ::CreateFileA((dir_ + "/in").c_str(), GENERIC_READ, share,
                              &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileA((dir_ + "/out").c_str(), GENERIC_WRITE, share,
                               &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = ::CreateFileA((dir_ + "/err").c_str(), GENERIC_WRITE, share,
                               &inherit, CREATE_ALWAYS, 0, nullptr);
    std::string error;
    process_ = ::kavo::win32_child::StartWin32Program(
        kProgram, args, in, out, err, &environment, &error);
    EXPECT_NE(process_, nullptr) << error;
    // The child works with its own inherited handles. Copies left open here would keep the files
    // in use and get in the way of the destructor's cleanup.
    for (HANDLE h : {in, out, err}) ::CloseHandle(h);
  }

  ~ProgramRun() {
    // Wait clears process_ once the program has ended, so this branch is for a run that is still
    // going or was not waited for. It waits after terminating because the files cannot be fully
    // removed while the process holds them open.
    if (process_ != nullptr) {
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, INFINITE);
      ::CloseHandle(process_);
    }
    for (const char* name : {"/in", "/out", "/err"}) {
      ::DeleteFileA((dir_ + name).c_str());
    }
    ::RemoveDirectoryA(dir_.c_str());
  }

  // Waits up to 20 s for the program to end; false if it did not.
  bool Wait() {
    if (process_ == nullptr) return false;
    if (::WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    // A status of -1 stands both for "not waited for yet" and for an exit code that could not be
    // read.
    exit_status_ =
        ::GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
    ::CloseHandle(process_);
    process_ = nullptr;
    return true;
  }

  int exit_status() const { return exit_status_; }
  std::string out() const { return ReadFile(dir_ + "/out"); }
  std::string err() const { return ReadFile(dir_ + "/err"); }

 private:
  std::string dir_;
  HANDLE process_ = nullptr;
  int exit_status_ = -1;
};
#else
// One run of the program with a clean environment (PATH and, when given,
// PORT), `input` as standard input and its output captured in files.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& args,
             std::optional<std::string> port_env, const std::string& input) {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal.
    std::string tmpl = ::testing::TempDir() + "kavoctl_program_test.XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    std::ofstream(dir_ + "/in") << input;

    std::vector<std::string> argv_s = {kProgram};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the buffers of argv_s, so argv_s must not change until posix_spawn
    // has returned. The same holds for env and env_s below.
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Building the environment from scratch keeps a PORT set for the test runner away from the
    // program. Tests that pass nullopt depend on that to see the missing-port error.
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin"};
    if (port_env) env_s.push_back("PORT=" + *port_env);
    std::vector<char*> env;
    for (std::string& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child, in this order, before the program starts. Each one opens a
    // file directly on descriptor 0, 1 or 2, so the parent has nothing to close.
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ + "/in").c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The test runner may have SIGINT blocked or ignored; the program must
    // start with the defaults, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these two flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, kProgram.c_str(), &actions, &attr, argv.data(),
                         env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << kProgram;
    // After a failed start the pid has no defined value. With -1, Wait returns false at once and
    // the destructor does not signal or reap anything.
    if (rc != 0) pid_ = -1;
  }

  ~ProgramRun() {
    // A pid above 0 belongs to a child that has not been reaped. SIGKILL cannot be held back or
    // handled, so the blocking waitpid that follows comes to an end.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::remove((dir_ + "/in").c_str());
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }

  // REQUIRES: the program was started and Wait has not returned true, since pid_ is -1 otherwise.
  // A child that has ended but was not reaped keeps its pid, so the signal cannot reach an
  // unrelated process.
  void Signal(int sig) { kill(pid_, sig); }

  // Waits up to 20 s for the program to end; false if it did not.
  bool Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      // waitpid has no time limit of its own, so it is polled with WNOHANG, which returns 0 while
      // the child is running.
      pid_t r = waitpid(pid_, &wait_status_, WNOHANG);
      if (r == pid_) {
        // Once reaped, the pid may be given to another process; forgetting it keeps the destructor
        // from killing that one.
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The exit status, or -1 when it ended by a signal.
  int exit_status() const {
    // Meaningful only after Wait returned true: the initial wait_status_ of 0 would read as a
    // normal exit with status 0.
    return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
  }
  int term_signal() const {
    return WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
  }
  std::string out() const { return ReadFile(dir_ + "/out"); }
  std::string err() const { return ReadFile(dir_ + "/err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int wait_status_ = 0;
};

#endif  // _WIN32

TEST(KavoctlProgramTest, HelpExitsZero) {
  // No PORT is passed, so the zero status also shows that help does not depend on a port.
  ProgramRun run({"--help"}, std::nullopt, "");
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_THAT(run.out(), StartsWith("Usage: kavoctl"));
  EXPECT_THAT(run.out(), HasSubstr("Exit status:"));
  EXPECT_EQ(run.err(), "");
}

TEST(KavoctlProgramTest, NoServiceIsAClearErrorAndExitTwo) {
  // The port travels through the environment here, which covers the getenv in main; the second run
  // leaves PORT out to get the other error.
  const std::string port = std::to_string(UnusedLoopbackPort());
  ProgramRun run({"status"}, port, "");
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.exit_status(), 2);
  EXPECT_EQ(run.out(), "");
  EXPECT_THAT(run.err(),
              StartsWith("kavoctl: cannot reach the service on 127.0.0.1:" +
                         port + ": "));

  ProgramRun no_port({"status"}, std::nullopt, "");
  ASSERT_TRUE(no_port.Wait());
  EXPECT_EQ(no_port.exit_status(), 2);
  EXPECT_THAT(no_port.err(),
              StartsWith("kavoctl: no port: pass --port or set PORT\n"));
}

TEST(KavoctlProgramTest, PasswordComesFromStandardInputOnlyWhenAsked) {
  FakeKavoService fake;
  LoopbackServer server(&fake);
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());

  // Standard input is a file, not a terminal: no prompt, no call.
  ProgramRun no_switch({"login", "--username", "ann"}, port, "piped-pw\n");
  ASSERT_TRUE(no_switch.Wait());
  EXPECT_EQ(no_switch.exit_status(), 2);
  EXPECT_THAT(no_switch.err(), HasSubstr("standard input is not a terminal"));
  // Checked before the second run, so the single Login recorded further down must come from the
  // run with --password-stdin.
  EXPECT_THAT(fake.Calls(), IsEmpty());

  ProgramRun piped({"login", "--username", "ann", "--password-stdin"}, port,
                   "piped-pw\n");
  ASSERT_TRUE(piped.Wait());
  EXPECT_EQ(piped.exit_status(), 0);
  EXPECT_EQ(piped.out(), "Login accepted\n");
  EXPECT_THAT(fake.Calls(),
              ElementsAre(R"(Login username: "ann" password: "piped-pw")"));
}

TEST(KavoctlProgramTest, SigintEndsWatchWithZeroAndOtherCommandsByTheSignal) {
#ifdef _WIN32
  GTEST_SKIP() << "sends SIGINT; on Windows kavoctl is interrupted by the "
                  "console's control events, which Wine does not deliver";
#else
  FakeKavoService fake;
  // One configuration serves both halves of the test: the event is for `watch`, and the held
  // Connect keeps the later `connect` waiting until it is signalled.
  fake.set_config({.events = {"connected"}, .block_connect = true});
  LoopbackServer server(&fake);
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());

  ProgramRun watch({"watch"}, port, "");
  // Interrupt only once the event is printed, so that its line is owed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watch.out().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The handler in main calls Trigger, which cancels the attached stream and returns true. The
  // command then ends by itself, hence a normal exit with status 0 and nothing on standard error.
  watch.Signal(SIGINT);
  ASSERT_TRUE(watch.Wait());
  EXPECT_EQ(watch.exit_status(), 0);
  EXPECT_EQ(watch.out(), "connected\n");
  EXPECT_EQ(watch.err(), "");
  EXPECT_TRUE(fake.WaitForStreamCancelled());

  // A unary call has nothing to finish cleanly: the signal's default action
  // applies, as for any other program.
  ProgramRun connect({"connect"}, port, "");
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The fake still holds the SockUpdates entry from `watch`, so a count of 2 means that Connect
  // has arrived. An earlier signal might hit the program before it had sent the call.
  while (fake.Calls().size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(fake.Calls(), ElementsAre("SockUpdates", "Connect (held)"));
  connect.Signal(SIGINT);
  ASSERT_TRUE(connect.Wait());
  // Here Trigger finds no attached call and returns false, so main ends the process as the signal
  // would have. The parent sees a death by SIGINT and not an exit status.
  EXPECT_EQ(connect.term_signal(), SIGINT);
#endif
}

}  // namespace
}  // namespace kavo::kavoctl
