// The store's tests that need POSIX: file modes and the umask, read-only
// files, and other processes (spawned, killed with signals).
#include <fcntl.h>
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvdb/kvdb.h"
#include "kvdb/kvdb_test_util.h"
#include "tests/support/read_only.h"

extern char** environ;

namespace kavo::kvdb {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// The directory, its files and the engine's settings.

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(KvdbTest, CreatesOwnerOnlyDirectoryAndFilesWhateverTheUmask) {
  // 0277 takes even the owner's write bit away from what a call asks for.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    const std::string path = (dir_ / ("db" + std::to_string(mask))).string();
    {
      ScopedUmask scoped(mask);
      auto db = NewDB(path);
      ASSERT_TRUE(db.ok()) << db.status();
      EXPECT_EQ((*db)->path(), path);
      ASSERT_TRUE((*db)->Set("JWT", "t").ok());
      // A removal replaces the data file; the new one is owner-only too.
      ASSERT_TRUE((*db)->Set("other", "o").ok());
      ASSERT_TRUE((*db)->Del("other").ok());
    }
    EXPECT_EQ(ModeOf(path), 0700u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) {
      SCOPED_TRACE(e.path().filename().string());
      names.push_back(e.path().filename().string());
      EXPECT_TRUE(e.is_regular_file());
      EXPECT_EQ(ModeOf(e.path()), 0600u);
    }
    EXPECT_THAT(names, UnorderedElementsAre("data.mdb", "lock.mdb"));
    // And the store opens again with what it left.
    auto again = NewDB(path);
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_EQ((*again)->Get("JWT").value_or("<error>"), "t");
  }
}

TEST_F(KvdbTest, ExistingDirectoryKeepsItsMode) {
  ScopedUmask noMask(0);
  ASSERT_EQ(::mkdir(dbPath_.c_str(), 0750), 0);
  auto db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ModeOf(dbPath_), 0750u);
}

// A failed open says why and where: its text is the reason line a user sees
// before "Cannot create db".
TEST_F(KvdbTest, AFailedOpenNamesTheReasonAndThePath) {
  {
    SCOPED_TRACE("a file in the way");
    std::ofstream(dbPath_) << "not a store";
    auto db = NewDB(dbPath_);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(Msg(db.status()),
              "cannot open store directory " + dbPath_ + ": Not a directory");
    fs::remove(dbPath_);
  }
  {
    SCOPED_TRACE("a read-only directory, no store yet");
    ASSERT_TRUE(fs::create_directory(dbPath_));
    ::kavo::testing::ReadOnly read_only(dbPath_);
    if (!read_only.ok()) GTEST_SKIP() << "cannot make a directory read-only";
    auto db = NewDB(dbPath_);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(Msg(db.status()), "cannot create " + dbPath_ + "/data.mdb: " +
                                    strerror(read_only.error()));
  }
  {
    SCOPED_TRACE("a read-only store");
    ASSERT_NE(Open(), nullptr);
    ::kavo::testing::ReadOnly read_only(dbPath_ + "/data.mdb");
    ASSERT_TRUE(read_only.ok());
    auto db = NewDB(dbPath_);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(Msg(db.status()),
              "cannot open " + dbPath_ +
                  "/data.mdb for writing: " + strerror(read_only.error()));
  }
  auto db = NewDB(dbPath_);
  EXPECT_TRUE(db.ok()) << "nothing was left broken: " << db.status();
}

// ---------------------------------------------------------------------------
// Other processes: the exclusive hold and durability.

// A running kvdb_test_helper whose standard output the test reads. Killed and
// reaped on destruction if the test did not reap it.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> all = {KVDB_TEST_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KVDB_TEST_HELPER, &actions, nullptr, argv.data(),
                    environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of output without its newline, or "<timeout>" / "<eof>".
  std::string ReadLine() {
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      ssize_t n = ::read(out_, &c, 1);
      if (n <= 0) return line.empty() ? "<eof>" : line;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Kills the helper with `sig` (0: no signal) and returns its wait status.
  int Reap(int sig) {
    if (sig != 0) ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

constexpr char kInUse[] = "is in use by another process";

TEST_F(KvdbTest, DirectoryIsHeldExclusivelyWhileOpen) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Set("JWT", "t").ok());

  {
    Helper other({"open", dbPath_});
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.ReadLine(), "store directory " + dbPath_ + " " + kInUse);
    int status = other.Reap(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
  // A second open from this process is refused too; the engine does not
  // allow one process to open a directory twice.
  auto again = NewDB(dbPath_);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(Msg(again.status()), HasSubstr(kInUse));
  // The refused opens did no harm to the open store.
  EXPECT_EQ(db->Get("JWT").value_or("<error>"), "t");

  db->Disconnect();
  {
    Helper other({"open", dbPath_});
    EXPECT_EQ(other.ReadLine(), "opened");
    int status = other.Reap(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  db.reset();
  auto reopened = NewDB(dbPath_);
  ASSERT_TRUE(reopened.ok()) << reopened.status();
  EXPECT_EQ((*reopened)->Get("JWT").value_or("<error>"), "t");
}

TEST_F(KvdbTest, ProgramsStartedWhileOpenDoNotKeepTheHold) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  Helper started({"wait"});  // e.g. the tunnel program, outliving the store
  ASSERT_EQ(started.ReadLine(), "ready");
  db.reset();

  Helper other({"open", dbPath_});
  EXPECT_EQ(other.ReadLine(), "opened");
  int status = other.Reap(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(KvdbTest, SetSurvivesSigkillRightAfterReturning) {
  const std::string value = "token-" + std::to_string(::getpid());
  {
    Helper writer({"set", dbPath_, "JWT", value});
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.ReadLine(), "stored");
    int status = writer.Reap(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  // The killed process's hold ended with it.
  auto db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Get("JWT").value_or("<error>"), value);
}

TEST_F(KvdbTest, KillsDuringRemovalsLeaveAStoreThatOpensWithTheRightAnswer) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);
  constexpr int kKills = 15;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    {
      Helper churn({"churn", dbPath_});
      ASSERT_TRUE(churn.started());
      ASSERT_EQ(churn.ReadLine(), "churning");
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      int status = churn.Reap(SIGKILL);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the helper failed: " << status;
    }
    auto db = NewDB(dbPath_);
    ASSERT_TRUE(db.ok()) << db.status();
    EXPECT_EQ((*db)->Get("keep").value_or("<error>"), "kept");
    // The key is either gone or holds one of the values the helper stored.
    absl::StatusOr<std::string> jwt = (*db)->Get("JWT");
    if (jwt.ok()) {
      EXPECT_THAT(*jwt, ::testing::MatchesRegex("t[0-9]+"));
    } else {
      EXPECT_THAT(jwt, KeyNotFound());
    }
    EXPECT_FALSE(fs::exists(dbPath_ + "/compact.mdb"));
  }
}


// ---------------------------------------------------------------------------
// No link is followed where the store keeps its files.

// A file outside the store with known bytes and mode, which a link in the
// store points at; Untouched() says whether it still has both.
class Outside {
 public:
  Outside(const fs::path& path, const std::string& bytes)
      : path_(path), bytes_(bytes) {
    std::ofstream(path_, std::ios::binary) << bytes_;
    EXPECT_EQ(::chmod(path_.c_str(), 0640), 0);
  }
  const fs::path& path() const { return path_; }
  void ExpectUntouched() const {
    std::ifstream in(path_, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
    EXPECT_EQ(now, bytes_) << path_;
    EXPECT_EQ(ModeOf(path_), 0640u) << path_;
  }

 private:
  fs::path path_;
  std::string bytes_;
};

constexpr char kFollowsNoLink[] =
    "it is a symbolic link - remove it; the service follows no link where it "
    "keeps its files";

TEST_F(KvdbTest, ALinkWhereTheStoreKeepsAFileIsRefusedAndItsTargetUntouched) {
  struct Case {
    const char* name;        // the entry inside db/ that is a link
    const char* target;      // what it points at, relative to dir_
    const char* bytes;       // the target's content; null: no target
  };
  // An empty target is what the engine would have made a new store of; a
  // missing one what an open with O_CREAT would have created.
  const Case cases[] = {
      {"data.mdb", "outside-data", "known bytes, not a store"},
      {"data.mdb", "outside-empty", ""},
      {"data.mdb", "outside-missing", nullptr},
      {"lock.mdb", "outside-lock", "known bytes"},
      {"lock.mdb", "outside-lock-empty", ""},
      {"lock.mdb", "outside-lock-missing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
    fs::remove_all(dbPath_);
    ASSERT_EQ(::mkdir(dbPath_.c_str(), 0700), 0);
    const fs::path target = dir_ / c.target;
    std::optional<Outside> outside;
    if (c.bytes != nullptr) outside.emplace(target, c.bytes);
    fs::create_symlink(target, fs::path(dbPath_) / c.name);

    auto db = NewDB(dbPath_);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(Msg(db.status()),
              "cannot open " + dbPath_ + "/" + c.name + ": " + kFollowsNoLink);
    if (outside) {
      outside->ExpectUntouched();
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "created";
    }
    EXPECT_TRUE(fs::is_symlink(fs::path(dbPath_) / c.name)) << "left as is";
  }
}

TEST_F(KvdbTest, ALinkAsTheStoreDirectoryIsRefused) {
  const fs::path elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  fs::create_directory_symlink(elsewhere, dbPath_);
  auto db = NewDB(dbPath_);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(Msg(db.status()),
            "cannot open store directory " + dbPath_ + ": " + kFollowsNoLink);
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made through the link";
}

// The erase's new file: a link planted under its name is removed itself,
// and the erase goes on; what it pointed at stays as it was.
TEST_F(KvdbTest, ALinkPlantedAsTheEraseFileIsRemovedNotFollowed) {
  Outside outside(dir_ / "outside", "known bytes");
  {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Set("a", "1").ok());
    fs::create_symlink(outside.path(), fs::path(dbPath_) / "compact.mdb");
    ASSERT_TRUE(db->Set("b", "2").ok());
    ASSERT_TRUE(db->Del("a").ok());
    EXPECT_THAT(db->Get("a"), KeyNotFound());
    EXPECT_EQ(db->Get("b").value_or("<error>"), "2");
    EXPECT_FALSE(fs::is_symlink(fs::path(dbPath_) / "data.mdb"));
  }
  outside.ExpectUntouched();
  fs::create_symlink(outside.path(), fs::path(dbPath_) / "compact.mdb");
  auto db = Open();  // removes what an erase left
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dbPath_) / "compact.mdb")));
  outside.ExpectUntouched();
}

// The files are reached through the directory held at the open: a store
// directory renamed away and replaced by another one, as a swap under a
// running service would, does not redirect the store's files. The engine
// opens the erase's new file by path, in the planted directory; the check
// after its open refuses that file before any value is written to it.
TEST_F(KvdbTest, FilesAreReachedThroughTheHeldDirectoryNotItsPath) {
  const std::string secret = RandomSecret(32);
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Set("a", "1").ok());
  ASSERT_TRUE(db->Set("keep", secret).ok());
  const fs::path moved = dir_ / "moved";
  fs::rename(dbPath_, moved);
  ASSERT_TRUE(fs::create_directory(dbPath_));

  absl::Status removed = db->Del("a");
  EXPECT_THAT(Msg(removed),
              HasSubstr("cannot open " + dbPath_ +
                        "/compact.mdb: the file opened is not the one in the "
                        "directory"));
  // The removal stands, in the held store; the store still serves.
  EXPECT_THAT(db->Get("a"), KeyNotFound());
  EXPECT_EQ(db->Get("keep").value_or("<error>"), secret);
  EXPECT_FALSE(fs::exists(moved / "compact.mdb")) << "the new file was removed";
  for (const auto& e : fs::directory_iterator(dbPath_)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
  }
}

// The checks that bracket the engine's open by path.
TEST_F(KvdbTest, TheHeldDirectoryTellsItsOwnEntriesFromOthers) {
  platform::PrivateDirectory dir;
  ASSERT_FALSE(dir.Hold(dbPath_).has_value());
  ASSERT_FALSE(dir.EnsureFile("file").has_value());
  Outside outside(dir_ / "outside", "known bytes");
  fs::create_symlink(outside.path(), fs::path(dbPath_) / "link");
  fs::create_symlink(fs::path(dbPath_) / "file", fs::path(dbPath_) / "self");

  auto open = [](const fs::path& p) { return ::open(p.c_str(), O_RDONLY); };
  const int own = open(fs::path(dbPath_) / "file");
  const int other = open(outside.path());
  ASSERT_GE(own, 0);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(dir.CheckSameFile("file", own).has_value());
  using Step = platform::PrivateFileStep;
  struct Case {
    const char* name;
    int fd;
  };
  for (const Case& c : {Case{"file", other}, Case{"link", other},
                        Case{"self", own}, Case{"missing", own}}) {
    SCOPED_TRACE(c.name);
    std::optional<platform::PrivateFileFailure> failed =
        dir.CheckSameFile(c.name, c.fd);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->step, Step::kReplaced);
  }
  for (const char* name : {"link", "self"}) {
    SCOPED_TRACE(name);
    std::optional<platform::PrivateFileFailure> failed = dir.CheckNotLink(name);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->step, Step::kLink);
    EXPECT_EQ(failed->error.reason, kFollowsNoLink);
    failed = dir.EnsureFile(name);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->step, Step::kLink);
  }
  EXPECT_FALSE(dir.CheckNotLink("file").has_value());
  EXPECT_FALSE(dir.CheckNotLink("missing").has_value());
  ::close(own);
  ::close(other);
  outside.ExpectUntouched();
}

}  // namespace
}  // namespace kavo::kvdb
