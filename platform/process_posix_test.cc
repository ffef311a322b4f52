#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/test_temp_dir.h"

namespace kavo::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // every wait for a child is bounded by this

// Writes an executable /bin/sh script with `body` into `dir`.
std::string WriteScript(const TestTempDir& dir, const std::string& name,
                        const std::string& body) {
  return dir.WriteFile(name, "#!/bin/sh\n" + body + "\n",
                       std::filesystem::perms::owner_all);
}

// Polls `done` until it holds or kBound has passed.
template <typename Predicate>
bool Eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::shared_ptr<Process> MustStart(const std::string& program,
                                   const std::vector<std::string>& args = {},
                                   ChildOutput output = ChildOutput::kDiscard) {
  StartResult started = Process::Start(program, args, output);
  EXPECT_EQ(started.error, "");
  EXPECT_NE(started.process, nullptr);
  return started.process;
}

ExitStatus MustExit(Process& process) {
  std::optional<ExitStatus> status = process.WaitFor(kBound);
  EXPECT_TRUE(status.has_value()) << "pid " << process.pid() << " still runs";
  if (!status) {
    (void)process.Terminate();
    return process.Wait();
  }
  return *status;
}

// Whether `pid` names a process that has not ended (a zombie has ended).
bool Alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat =
      ReadTestFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ||
         (stat[paren + 2] != 'Z' && stat[paren + 2] != 'X');
}

// The processes of process group `group` that have not ended (zombies have
// ended: they hold no descriptor and no device).
std::vector<int> LiveMembers(int group) {
  std::vector<int> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "cannot read /proc";
    return members;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat =
        ReadTestFile("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid pgrp ...": the name may hold anything.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    const char state = stat[paren + 2];
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 3, "%d %d", &ppid, &pgrp) != 2) {
      continue;
    }
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

// Waits for `path` to hold a whole line and returns the number on it.
int ReadPid(const std::string& path) {
  std::string text;
  Eventually([&] {
    text = ReadTestFile(path);
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? -1 : std::atoi(text.c_str());
}

// A stand-in that exits 0 on an interrupt, starts a background child,
// records both pids (each file appears whole), and then runs `rest`.
std::string WriteParentScript(const TestTempDir& dir, const std::string& rest) {
  return WriteScript(dir, "parent",
                     "trap 'exit 0' INT\nsleep 300 &\n"
                     "echo $! > '" +
                         dir.Path("child.tmp") + "'; mv '" +
                         dir.Path("child.tmp") + "' '" + dir.Path("child") +
                         "'\n"
                         "echo $$ > '" +
                         dir.Path("leader.tmp") + "'; mv '" +
                         dir.Path("leader.tmp") + "' '" + dir.Path("leader") +
                         "'\n" + rest);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(ProcessTest, PassesProgramAndArgumentsExactly) {
  TestTempDir dir;
  const std::string out = dir.Path("argv");
  const std::string program = WriteScript(
      dir, "show-args",
      "{ printf '<%s>\\n' \"$0\"; for a in \"$@\"; do printf '<%s>\\n' "
      "\"$a\"; done; } > '" +
          out + "'");
  auto process = MustStart(program, {"--config", "", "two words", "tab\there",
                                     "quo\"te", "back\\slash\\", "$HOME", "*"});
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(MustExit(*process).Success());
  EXPECT_THAT(Lines(ReadTestFile(out)),
              ElementsAre("<" + program + ">", "<--config>", "<>",
                          "<two words>", "<tab\there>", "<quo\"te>",
                          "<back\\slash\\>", "<$HOME>", "<*>"));
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(ProcessTest, LooksUpBareProgramNameThroughPath) {
  TestTempDir dir;
  const std::string out = dir.Path("ran");
  WriteScript(dir, "kavo-stand-in", "echo \"$1\" > '" + out + "'");
  ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  auto process = MustStart("kavo-stand-in", {"found"});
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(MustExit(*process).Success());
  EXPECT_EQ(ReadTestFile(out), "found\n");
}

TEST(ProcessTest, StartFailureNamesProgramAndReason) {
  TestTempDir dir;
  const std::string not_executable =
      dir.WriteFile("not-executable", "#!/bin/sh\nexit 0\n");
  const std::string missing = dir.Path("missing");
  ScopedPath path(dir.path().string());
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {missing, "start " + missing + ": no such file or directory"},
      {"kavo-no-such-program",
       "start kavo-no-such-program: no such file or "
       "directory"},
      {not_executable, "start " + not_executable + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    StartResult started =
        Process::Start(c.program, {"x"}, ChildOutput::kDiscard);
    EXPECT_EQ(started.process, nullptr);
    EXPECT_EQ(started.error, c.error);
  }
}

// Points this process's stdout and stderr at files for the life of the
// object, so that what an inheriting child writes can be read back.
class CapturedOutput {
 public:
  CapturedOutput(const std::string& out, const std::string& err) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    Redirect(out, STDOUT_FILENO);
    Redirect(err, STDERR_FILENO);
  }
  ~CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  static void Redirect(const std::string& path, int target) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }
  int saved_out_;
  int saved_err_;
};

TEST(ProcessTest, InheritedOutputReachesServiceStreamsAsWritten) {
  TestTempDir dir;
  const std::string go = dir.Path("go");
  const std::string program =
      WriteScript(dir, "talk",
                  "printf 'to stdout'; printf 'to stderr' >&2\n"
                  "readlink /proc/$$/fd/0 >&2\n"
                  "while [ ! -e '" +
                      go + "' ]; do sleep 0.02; done");
  const std::string out = dir.Path("out");
  const std::string err = dir.Path("err");
  bool seen_while_running = false;
  {
    CapturedOutput capture(out, err);
    auto process = MustStart(program, {}, ChildOutput::kInherit);
    if (process) {
      // The child is still running: its output must not wait for its end.
      seen_while_running = Eventually([&] {
        return ReadTestFile(out) == "to stdout" &&
               ReadTestFile(err) == "to stderr/dev/null\n";
      });
      dir.WriteFile("go", "");
      MustExit(*process);
    }
  }
  EXPECT_TRUE(seen_while_running);
  EXPECT_EQ(ReadTestFile(out), "to stdout");
  EXPECT_EQ(ReadTestFile(err), "to stderr/dev/null\n");
}

TEST(ProcessTest, DiscardedOutputGoesToNullDevice) {
  TestTempDir dir;
  const std::string seen = dir.Path("seen");
  const std::string program = WriteScript(
      dir, "talk",
      "printf 'to stdout'; printf 'to stderr' >&2\n"
      "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
      "err=$(readlink /proc/$$/fd/2)\n"
      "printf '%s\\n' \"$in\" \"$out\" \"$err\" > '" +
          seen + "'");
  const std::string out = dir.Path("out");
  const std::string err = dir.Path("err");
  {
    CapturedOutput capture(out, err);
    auto process = MustStart(program, {}, ChildOutput::kDiscard);
    if (process) MustExit(*process);
  }
  EXPECT_EQ(ReadTestFile(out), "");
  EXPECT_EQ(ReadTestFile(err), "");
  EXPECT_THAT(Lines(ReadTestFile(seen)),
              ElementsAre("/dev/null", "/dev/null", "/dev/null"));
}

TEST(ProcessTest, ChildDoesNotInheritOtherDescriptors) {
  TestTempDir dir;
  constexpr int kLeakable = 47;  // opened without close-on-exec
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(fd, kLeakable), kLeakable);
  ::close(fd);
  const std::string seen = dir.Path("seen");
  const std::string program = WriteScript(
      dir, "look",
      "if [ -e /proc/$$/fd/47 ]; then echo open; else echo closed; fi > '" +
          seen + "'");
  auto process = MustStart(program);
  ::close(kLeakable);
  ASSERT_NE(process, nullptr);
  MustExit(*process);
  EXPECT_EQ(ReadTestFile(seen), "closed\n");
}

TEST(ProcessTest, ChildIsReapedWhenNobodyWaits) {
  TestTempDir dir;
  const std::string program = WriteScript(dir, "quick", "exit 0");
  int pid;
  {
    auto process = MustStart(program);
    ASSERT_NE(process, nullptr);
    pid = process->pid();
  }  // the last reference is gone before the child has ended
  // A zombie keeps its /proc entry; a reaped child loses it.
  const std::string entry = "/proc/" + std::to_string(pid);
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(entry); }))
      << "pid " << pid << " not reaped";

  auto kept = MustStart(program);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(Eventually([&] { return kept->HasExited(); }));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(kept->pid())));
}

TEST(ProcessTest, ExitStatusIsReported) {
  TestTempDir dir;
  const struct {
    const char* body;
    int code;
    int signal;
    const char* text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto process = MustStart(WriteScript(dir, "end", c.body));
    ASSERT_NE(process, nullptr);
    const ExitStatus status = MustExit(*process);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(status.error, "");
    EXPECT_EQ(status.ToString(), c.text);
    EXPECT_EQ(status.Success(), c.code == 0);
  }
}

TEST(ProcessTest, InterruptEndsChildThatHonoursIt) {
  TestTempDir dir;
  const std::string ready = dir.Path("ready");
  const struct {
    std::string body;
    int code;
    int signal;
  } cases[] = {
      {"exec sleep 30", -1, SIGINT},
      {"trap 'exit 7' INT; touch '" + ready + "'; while :; do sleep 0.02; done",
       7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::filesystem::remove(ready);
    auto process = MustStart(WriteScript(dir, "child", c.body));
    ASSERT_NE(process, nullptr);
    if (c.code == 7) {
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
    }
    EXPECT_TRUE(process->Interrupt().delivered());
    const ExitStatus status = MustExit(*process);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
  }
}

// Blocks SIGINT in the calling thread and ignores it process-wide for the
// life of the object, as a service might.
class ShieldedFromInterrupt {
 public:
  ShieldedFromInterrupt() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_action_);
  }
  ~ShieldedFromInterrupt() {
    sigaction(SIGINT, &old_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_action_;
};

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  TestTempDir dir;
  const std::string program = WriteScript(dir, "child", "exec sleep 30");
  std::shared_ptr<Process> process;
  {
    ShieldedFromInterrupt shield;
    process = MustStart(program);
  }
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(process->Interrupt().delivered());
  EXPECT_EQ(MustExit(*process).signal, SIGINT);
}

TEST(ProcessTest, TerminateEndsChildThatIgnoresInterrupt) {
  TestTempDir dir;
  const std::string ready = dir.Path("ready");
  auto process = MustStart(WriteScript(
      dir, "stubborn", "trap '' INT; touch '" + ready + "'; exec sleep 30"));
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));

  EXPECT_TRUE(process->Interrupt().delivered());
  EXPECT_EQ(process->WaitFor(300ms), std::nullopt);
  EXPECT_FALSE(process->HasExited());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(process->Terminate().delivered());
  const ExitStatus status = MustExit(*process);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_EQ(status.ToString(), "signal 9");
  EXPECT_TRUE(process->HasExited());
}

TEST(ProcessTest, SignalsAfterExitAreHarmlessNoOps) {
  TestTempDir dir;
  auto process = MustStart(WriteScript(dir, "quick", "exit 3"));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(MustExit(*process).code, 3);
  const std::string pid = std::to_string(process->pid());

  const SignalResult interrupt = process->Interrupt();
  EXPECT_TRUE(interrupt.already_exited());
  EXPECT_EQ(interrupt.error,
            "interrupt pid " + pid + ": process already exited");
  const SignalResult terminate = process->Terminate();
  EXPECT_TRUE(terminate.already_exited());
  EXPECT_EQ(terminate.error,
            "terminate pid " + pid + ": process already exited");
  // Later waits see the same status.
  EXPECT_EQ(process->Wait().code, 3);
  EXPECT_EQ(process->WaitFor(0ms)->code, 3);
}

TEST(ProcessTest, ConcurrentWaitersAndTerminator) {
  TestTempDir dir;
  const std::string ready = dir.Path("ready");
  auto process = MustStart(WriteScript(
      dir, "stubborn", "trap '' INT; touch '" + ready + "'; exec sleep 30"));
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  std::atomic<int> killed_waiters{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (process->Wait().signal == SIGKILL) ++killed_waiters;
    });
  }
  threads.emplace_back([&] {
    while (!process->HasExited()) (void)process->Interrupt().code;
  });
  threads.emplace_back([process] {
    std::this_thread::sleep_for(50ms);
    (void)process->Terminate();
    (void)process->Terminate();
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(killed_waiters.load(), 2);
}

TEST(ProcessTest, ManyChildrenEachGetTheirOwnStatus) {
  TestTempDir dir;
  const std::string program = WriteScript(dir, "code", "exit \"$1\"");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<Process>> started;
      for (int i = 0; i < kPerThread; ++i) {
        started.push_back(Process::Start(program,
                                         {std::to_string(t * kPerThread + i)},
                                         ChildOutput::kDiscard)
                              .process);
      }
      for (int i = 0; i < kPerThread; ++i) {
        if (started[i] != nullptr &&
            started[i]->WaitFor(kBound).value_or(ExitStatus{}).code ==
                t * kPerThread + i) {
          ++right;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads * kPerThread);
}

TEST(ProcessTest, NothingABoundChildStartedOutlivesIt) {
  enum class End { kTerminate, kInterrupt, kByItself };
  const struct {
    const char* name;
    End end;
    ChildTree tree;
    bool child_survives;
  } cases[] = {
      {"terminate", End::kTerminate, ChildTree::kBound, false},
      {"interrupt", End::kInterrupt, ChildTree::kBound, false},
      {"exits by itself", End::kByItself, ChildTree::kBound, false},
      {"loose: exits by itself", End::kByItself, ChildTree::kLoose, true},
      {"loose: terminate", End::kTerminate, ChildTree::kLoose, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestTempDir dir;
    const std::string program = WriteParentScript(
        dir,
        c.end == End::kByItself ? "exit 4" : "while :; do sleep 0.02; done");
    auto process =
        Process::Start(program, {}, ChildOutput::kDiscard, c.tree).process;
    ASSERT_NE(process, nullptr);
    const int child = ReadPid(dir.Path("child"));
    ASSERT_GT(child, 0);
    if (c.end == End::kTerminate) {
      EXPECT_TRUE(process->Terminate().delivered());
    } else if (c.end == End::kInterrupt) {
      EXPECT_TRUE(process->Interrupt().delivered());
    }
    const ExitStatus status = MustExit(*process);
    if (c.end == End::kByItself) {
      EXPECT_EQ(status.code, 4);
    } else if (c.end == End::kInterrupt) {
      EXPECT_EQ(status.code, 0);
    }
    if (c.child_survives) {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(Alive(child));
      ::kill(child, SIGKILL);
    } else {
      EXPECT_TRUE(Eventually([&] { return !Alive(child); }))
          << "background child " << child << " still runs";
    }
  }
}

// The fault this catches: the end of a bound child reported while something
// it started still runs and holds what it inherited or opened (the tunnel
// device, sockets), so that the next program finds them taken. Holders that
// ignore the polite signals keep the write end of a FIFO open; once Wait()
// returns, nothing of the group may be left alive, and a read of the FIFO
// must see its end at once, without waiting for any writer. One holder has
// tens of megabytes to give back when it is killed, as a real program has:
// a process frees its memory before it closes its descriptors, so its end
// takes milliseconds, and a Wait() that returned before it shows here.
TEST(ProcessTest, WaitReturnsOnlyOnceNothingOfTheBoundTreeHoldsAnything) {
  enum class End { kByItself, kInterrupt, kTerminate };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"exits by itself", End::kByItself},
      {"interrupt", End::kInterrupt},
      {"terminate", End::kTerminate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestTempDir dir;
    const std::string fifo = dir.Path("held");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened first, without waiting for a writer, so that the holders' open
    // for writing does not block.
    const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Each holder writes one byte once it holds the FIFO (its first
    // argument), then waits for ever in a child that inherited the
    // descriptor too.
    const std::string holder = WriteScript(
        dir, "holder",
        "trap '' INT TERM\n"
        "exec 3>\"$1\"\n"
        "if [ \"$2\" = heavy ]; then\n"
        "  exec awk 'BEGIN { s = \"x\"; for (i = 0; i < 26; i++) s = s s;\n"
        "    system(\"printf x >&3; while :; do sleep 1; done\") }'\n"
        "fi\n"
        "printf x >&3\n"
        "while :; do sleep 1; done");
    // Starts the holders, then ends by itself once the file "go" exists.
    const std::string program =
        WriteScript(dir, "leader",
                    "trap 'exit 0' INT\n"
                    "\"$1\" \"$2\" heavy &\n"
                    "for i in 1 2 3; do \"$1\" \"$2\" light & done\n"
                    "while [ ! -e \"$3\" ]; do sleep 0.02; done\n"
                    "exit 5");
    auto process = MustStart(program, {holder, fifo, dir.Path("go")});
    ASSERT_NE(process, nullptr);
    // One byte from each holder: all of them hold the FIFO open now.
    int got = 0;
    ASSERT_TRUE(Eventually([&] {
      char bytes[4];
      const ssize_t n = ::read(held, bytes, sizeof(bytes));
      if (n > 0) got += static_cast<int>(n);
      return got == 4;
    }));
    switch (c.end) {
      case End::kByItself:
        dir.WriteFile("go", "");
        break;
      case End::kInterrupt:
        EXPECT_TRUE(process->Interrupt().delivered());
        break;
      case End::kTerminate:
        EXPECT_TRUE(process->Terminate().delivered());
        break;
    }
    const ExitStatus status = MustExit(*process);
    char byte;
    const ssize_t n = ::read(held, &byte, 1);
    const int read_error = n < 0 ? errno : 0;
    ::close(held);
    const std::vector<int> left = LiveMembers(process->pid());
    EXPECT_THAT(left, ::testing::IsEmpty());
    // 0 is the end of the FIFO: no writer is left. EAGAIN would mean that
    // one still holds it.
    EXPECT_EQ(n, 0) << "read error " << read_error;
    if (c.end == End::kByItself) {
      EXPECT_EQ(status.code, 5);
    } else if (c.end == End::kInterrupt) {
      EXPECT_EQ(status.code, 0);
    } else {
      EXPECT_EQ(status.signal, SIGKILL);
    }
    EXPECT_TRUE(process->HasExited());
    EXPECT_TRUE(process->Terminate().already_exited());
    for (int pid : left) ::kill(pid, SIGKILL);
  }
}

// The guard of a bound child's group says what it is in a process list, and
// it is reaped, not left a zombie, by the time the end is reported.
TEST(ProcessTest, TreeGuardNamesItselfAndIsGoneWithTheTree) {
  TestTempDir dir;
  auto process = MustStart(WriteScript(dir, "child", "exec sleep 30"));
  ASSERT_NE(process, nullptr);
  // The guard joins the group before Start returns; the child is the only
  // other member.
  int guard = -1;
  ASSERT_TRUE(Eventually([&] {
    for (int pid : LiveMembers(process->pid())) {
      if (pid != process->pid()) guard = pid;
    }
    return guard > 0;
  }));
  const std::string entry = "/proc/" + std::to_string(guard);
  EXPECT_TRUE(Eventually([&] {
    return ReadTestFile(entry + "/comm") == "kavo-tree-guard\n";
  })) << ReadTestFile(entry + "/comm");
  EXPECT_THAT(LiveMembers(process->pid()),
              ::testing::UnorderedElementsAre(process->pid(), guard));

  EXPECT_TRUE(process->Terminate().delivered());
  EXPECT_EQ(MustExit(*process).signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(entry)) << "guard " << guard;
  EXPECT_FALSE(
      std::filesystem::exists("/proc/" + std::to_string(process->pid())));
}

TEST(ProcessTest, InterruptReachesTheWholeBoundTree) {
  // The parent waits for a foreground child, so its own trap runs only once
  // that child has ended: the child must get the interrupt too.
  TestTempDir dir;
  const std::string got = dir.Path("got");
  const std::string ready = dir.Path("ready");
  const std::string program =
      WriteScript(dir, "parent",
                  "trap 'exit 0' INT\n"
                  "/bin/sh -c \"trap 'touch " +
                      got + "; exit 0' INT; touch " + ready +
                      "; while :; do sleep 0.02; done\"");
  auto process = MustStart(program);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  EXPECT_TRUE(process->Interrupt().delivered());
  EXPECT_EQ(MustExit(*process).code, 0);
  EXPECT_TRUE(std::filesystem::exists(got));
}

TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // A parent-death signal is tied to the thread that forked: starting from
  // a thread that ends at once must not end the child.
  TestTempDir dir;
  const std::string program = WriteScript(dir, "child", "exec sleep 30");
  std::shared_ptr<Process> process;
  std::thread([&] { process = MustStart(program); }).join();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->WaitFor(500ms), std::nullopt);
  EXPECT_TRUE(Alive(process->pid()));
  EXPECT_TRUE(process->Terminate().delivered());
  EXPECT_EQ(MustExit(*process).signal, SIGKILL);
}

TEST(ProcessDeathTest, BoundTreeEndsWhenTheServiceIsKilled) {
  // The statement below runs in a fresh run of this test program, which
  // plays the service: it starts the tree and is then killed without
  // warning. A fresh run rather than a fork, since a forked copy of a
  // threaded program may not start threads under every tool. It runs this
  // test again up to the statement and finds the directory through the
  // environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr char kDirVariable[] = "KAVO_PROCESS_TREE_TEST_DIR";
  std::optional<TestTempDir> own;
  std::string base;
  if (const char* inherited = std::getenv(kDirVariable)) {
    base = inherited;
  } else {
    own.emplace();
    base = own->path().string();
    WriteParentScript(*own, "while :; do sleep 0.02; done");
    ::setenv(kDirVariable, base.c_str(), 1);
  }
  const std::string program = base + "/parent";
  EXPECT_EXIT(
      {
        auto process =
            Process::Start(program, {}, ChildOutput::kDiscard).process;
        if (process == nullptr) std::_Exit(3);
        ReadPid(base + "/leader");
        ReadPid(base + "/child");
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv(kDirVariable);
  const int leader = ReadPid(base + "/leader");
  const int child = ReadPid(base + "/child");
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(leader); }))
      << "the started program " << leader << " still runs";
  EXPECT_TRUE(Eventually([&] { return !Alive(child); }))
      << "its child " << child << " still runs";
  for (int pid : {leader, child}) {
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace kavo::platform
