#include "kvdb/kvdb.h"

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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "svc/db_intf.h"
#include "tests/support/read_only.h"
#include "tests/support/secret_scan.h"

extern char** environ;

namespace kavo::kvdb {
namespace {

namespace fs = std::filesystem;
using ::kavo::testing::PiecesOfSecretIn;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The error's text as a std::string (this abseil's string_view is its own
// type, not std::string_view).
std::string Msg(const absl::Status& s) { return std::string(s.message()); }

const absl::Status& StatusOf(const absl::Status& s) { return s; }
template <typename T>
const absl::Status& StatusOf(const absl::StatusOr<T>& s) {
  return s.status();
}

// Matches a Status or StatusOr that failed with exactly `code` and `text`.
MATCHER_P2(StatusIs, code, text, "") {
  const absl::Status& s = StatusOf(arg);
  *result_listener << "which is " << s;
  return s.code() == code && Msg(s) == text;
}

auto KeyNotFound() {
  return StatusIs(absl::StatusCode::kNotFound, std::string("Key not found"));
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh directory per test, removed afterwards. The store's own directory
// is `dir_ / "db"`, which does not exist until a test opens it.
class KvdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "kvdb.XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "mkdtemp " << tmpl;
    dir_ = tmpl;
    dbPath_ = (dir_ / "db").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<KVDB> Open() {
    auto db = NewDB(dbPath_);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? *std::move(db) : nullptr;
  }

  fs::path dir_;
  std::string dbPath_;
};

// ---------------------------------------------------------------------------
// Data operations on a real store.

TEST_F(KvdbTest, MissingKeysAndDeletion) {
  auto db = Open();
  ASSERT_NE(db, nullptr);

  EXPECT_THAT(db->Get("JWT"), KeyNotFound());
  // Deleting what is not there is no error, and creates nothing.
  EXPECT_TRUE(db->Del("JWT").ok());
  EXPECT_THAT(db->Get("JWT"), KeyNotFound());

  ASSERT_TRUE(db->Set("JWT", "token").ok());
  ASSERT_TRUE(db->Set("other", "kept").ok());
  ASSERT_TRUE(db->Del("JWT").ok());
  EXPECT_THAT(db->Get("JWT"), KeyNotFound());
  DumpResult d = db->Dump();
  EXPECT_TRUE(d.status.ok()) << d.status;
  EXPECT_EQ(d.entries, (std::map<std::string, std::string>{{"other", "kept"}}));
  // A second deletion of the same key is still no error.
  EXPECT_TRUE(db->Del("JWT").ok());
}

TEST_F(KvdbTest, SetGetReplaceKeepBytesExactly) {
  auto db = Open();
  ASSERT_NE(db, nullptr);

  const std::string binary("a\0b\xff\n", 5);  // embedded NUL, high byte
  ASSERT_TRUE(db->Set("JWT", binary).ok());
  auto got = db->Get("JWT");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, binary);

  ASSERT_TRUE(db->Set("JWT", "second").ok());
  EXPECT_EQ(db->Get("JWT").value_or("<error>"), "second");

  // A shorter value replaces a longer one entirely.
  ASSERT_TRUE(db->Set("JWT", "2").ok());
  EXPECT_EQ(db->Get("JWT").value_or("<error>"), "2");

  // A 100 KiB value spills out of the engine's ordinary pages; it must come
  // back whole.
  std::string big(100 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = char('a' + i % 26);
  ASSERT_TRUE(db->Set("big", big).ok());
  EXPECT_EQ(db->Get("big").value_or("<error>"), big);
}

TEST_F(KvdbTest, EmptyValueIsAValueNotAMissingKey) {
  auto db = Open();
  ASSERT_NE(db, nullptr);

  ASSERT_TRUE(db->Set("JWT", "").ok());
  auto got = db->Get("JWT");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, "");
  DumpResult d = db->Dump();
  EXPECT_TRUE(d.status.ok()) << d.status;
  EXPECT_EQ(d.entries, (std::map<std::string, std::string>{{"JWT", ""}}));
}

TEST_F(KvdbTest, MultiSetIsAllOrNothing) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Set("a", "old").ok());

  EXPECT_TRUE(db->MultiSet({}).ok());
  EXPECT_EQ(db->Dump().entries,
            (std::map<std::string, std::string>{{"a", "old"}}));

  // The map is walked in key order, so "a" is put (and would replace "old")
  // before the over-long key is refused; "c" would come after.
  const std::string tooLong(kMaxKeySize + 1, 'b');
  absl::Status s = db->MultiSet({{"a", "new"}, {tooLong, "x"}, {"c", "y"}});
  EXPECT_THAT(s, StatusIs(absl::StatusCode::kInvalidArgument,
                          mdb_strerror(MDB_BAD_VALSIZE)));
  EXPECT_EQ(db->Dump().entries,
            (std::map<std::string, std::string>{{"a", "old"}}));

  // The longest key the engine takes is accepted, together with the others.
  const std::string longest(kMaxKeySize, 'b');
  ASSERT_TRUE(db->MultiSet({{"a", "new"}, {longest, "x"}, {"c", "y"}}).ok());
  DumpResult d = db->Dump();
  EXPECT_TRUE(d.status.ok()) << d.status;
  EXPECT_EQ(d.entries, (std::map<std::string, std::string>{
                           {"a", "new"}, {longest, "x"}, {"c", "y"}}));
}

TEST_F(KvdbTest, DumpListsEveryEntryOnce) {
  auto db = Open();
  ASSERT_NE(db, nullptr);

  DumpResult empty = db->Dump();
  EXPECT_TRUE(empty.status.ok()) << empty.status;
  EXPECT_THAT(empty.entries, IsEmpty());

  ASSERT_TRUE(db->Set("JWT", "token").ok());
  EXPECT_EQ(db->Dump().entries,
            (std::map<std::string, std::string>{{"JWT", "token"}}));

  // Written out of order, replaced once, with a key that is a prefix of
  // another and a value holding a NUL.
  const std::string nul("x\0y", 3);
  for (auto [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"b", "2"},
                                                        {"ab", "3"},
                                                        {"a", nul},
                                                        {"JWT", "token2"},
                                                        {"a\x01", ""}}) {
    ASSERT_TRUE(db->Set(k, v).ok()) << k;
  }
  DumpResult d = db->Dump();
  EXPECT_TRUE(d.status.ok()) << d.status;
  EXPECT_EQ(d.entries, (std::map<std::string, std::string>{{"JWT", "token2"},
                                                           {"a", nul},
                                                           {"a\x01", ""},
                                                           {"ab", "3"},
                                                           {"b", "2"}}));
}

TEST_F(KvdbTest, EngineErrorsCarryTheEngineText) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Set("keep", "v").ok());

  // An empty key is refused by every operation; an over-long one cannot be
  // stored, and so is never found.
  const std::string badSize = mdb_strerror(MDB_BAD_VALSIZE);
  const std::string tooLong(kMaxKeySize + 1, 'k');
  EXPECT_THAT(db->Set("", "v"),
              StatusIs(absl::StatusCode::kInvalidArgument, badSize));
  EXPECT_THAT(db->Get(""),
              StatusIs(absl::StatusCode::kInvalidArgument, badSize));
  EXPECT_THAT(db->Del(""),
              StatusIs(absl::StatusCode::kInvalidArgument, badSize));
  EXPECT_THAT(db->Set(tooLong, "v"),
              StatusIs(absl::StatusCode::kInvalidArgument, badSize));
  EXPECT_THAT(db->Get(tooLong), KeyNotFound());
  EXPECT_TRUE(db->Del(tooLong).ok());

  // More than the map holds: refused as a whole, and the store goes on.
  std::string huge(kMapSize + (1 << 20), 'h');
  EXPECT_THAT(db->Set("huge", huge),
              StatusIs(absl::StatusCode::kResourceExhausted,
                       mdb_strerror(MDB_MAP_FULL)));
  huge.clear();
  huge.shrink_to_fit();
  EXPECT_THAT(db->Get("huge"), KeyNotFound());
  ASSERT_TRUE(db->Set("after", "ok").ok());
  EXPECT_EQ(db->Dump().entries, (std::map<std::string, std::string>{
                                    {"after", "ok"}, {"keep", "v"}}));
}

// ---------------------------------------------------------------------------
// Records without a handle.

TEST_F(KvdbTest, NoHandleAnswersDBNotConnected) {
  KVDB fresh;
  auto opened = Open();
  ASSERT_NE(opened, nullptr);
  opened->Disconnect();

  for (KVDB* db : {&fresh, opened.get()}) {
    SCOPED_TRACE(db == &fresh ? "default-constructed" : "after Disconnect");
    EXPECT_EQ(db->GetClient(), nullptr);

    const std::vector<std::pair<const char*, std::function<absl::Status()>>>
        ops = {
            {"Set", [db] { return db->Set("JWT", "v"); }},
            {"MultiSet",
             [db] {
               return db->MultiSet({{"JWT", "v"}});
             }},
            {"Get",
             [db] {
               auto got = db->Get("JWT");
               EXPECT_FALSE(got.ok());
               return got.status();
             }},
            {"Del", [db] { return db->Del("JWT"); }},
            {"Dump",
             [db] {
               DumpResult d = db->Dump();
               EXPECT_THAT(d.entries, IsEmpty());
               return d.status;
             }},
        };
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(name);
      absl::Status s = op();
      EXPECT_THAT(s, StatusIs(absl::StatusCode::kFailedPrecondition,
                              "DB not connected"));
      EXPECT_NE(s, ErrDBNotCoonected);
    }
    db->Disconnect();  // harmless again
  }
}

TEST(KvdbErrorValues, TextsAreExact) {
  const struct {
    const absl::Status& err;
    const char* text;
  } cases[] = {
      {ErrDBNotCoonected, "db not connected"},
      {ErrKVDBDuplicate, "duplicate entry"},
      {ErrNotFound, "item not found"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.err.ok());
    EXPECT_EQ(Msg(c.err), c.text);
  }
}

// The store is reachable through the core service's interface.
TEST_F(KvdbTest, ServesTheStoreInterface) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  svc::dbIntf& intf = *db;
  ASSERT_TRUE(intf.Set("JWT", "t").ok());
  EXPECT_EQ(intf.Get("JWT").value_or("<error>"), "t");
  ASSERT_TRUE(intf.Del("JWT").ok());
  EXPECT_THAT(intf.Get("JWT"), KeyNotFound());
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

TEST_F(KvdbTest, CreatesOnlyTheLastPathElement) {
  const fs::path parent = dir_ / "missing";
  auto db = NewDB((parent / "db").string());
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(Msg(db.status()), HasSubstr((parent / "db").string()));
  EXPECT_FALSE(fs::exists(parent));
}

TEST_F(KvdbTest, RefusesAPathThatIsNotADirectory) {
  std::ofstream(dbPath_) << "not a store";
  auto db = NewDB(dbPath_);
  EXPECT_FALSE(db.ok());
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

TEST_F(KvdbTest, CommitsAreSynchronous) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_NE(db->GetClient(), nullptr);
  unsigned int flags = 0;
  ASSERT_EQ(mdb_env_get_flags(db->GetClient(), &flags), MDB_SUCCESS);
  EXPECT_EQ(flags & (MDB_NOSYNC | MDB_NOMETASYNC | MDB_MAPASYNC | MDB_RDONLY),
            0u);
  const char* path = nullptr;
  ASSERT_EQ(mdb_env_get_path(db->GetClient(), &path), MDB_SUCCESS);
  EXPECT_EQ(std::string(path), dbPath_);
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

// ---------------------------------------------------------------------------
// Concurrency: many callers, no lock in the wrapper.

TEST_F(KvdbTest, ConcurrentGetSetDel) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;

  auto shared = [](const std::string& v) {
    // Every value written to the shared key looks like "w<thread>:<round>".
    return v.size() >= 4 && v[0] == 'w' && v.find(':') != std::string::npos;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, &shared, t] {
      const std::string own = "k" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = "w" + std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(db->Set(own, v).ok());
        EXPECT_EQ(db->Get(own).value_or("<error>"), v);
        EXPECT_TRUE(db->Set("JWT", v).ok());
        auto got = db->Get("JWT");
        EXPECT_TRUE(got.ok() && shared(*got)) << got.status();
        EXPECT_TRUE(db->Del(own).ok());
        EXPECT_THAT(db->Get(own), KeyNotFound());
      }
    });
  }
  // A reader walking the whole store meanwhile sees only whole values.
  threads.emplace_back([&db, &shared] {
    for (int i = 0; i < kRounds * 2; ++i) {
      DumpResult d = db->Dump();
      EXPECT_TRUE(d.status.ok()) << d.status;
      for (const auto& [k, v] : d.entries) EXPECT_TRUE(shared(v)) << k << v;
    }
  });
  for (auto& th : threads) th.join();

  DumpResult d = db->Dump();
  EXPECT_TRUE(d.status.ok());
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_THAT(
      d.entries.begin()->second,
      ::testing::MatchesRegex("w[0-9]+:" + std::to_string(kRounds - 1)));
}

// ---------------------------------------------------------------------------
// Erasing: no byte of a removed or replaced value stays on disk.

// `size` random letters and digits: a value that no other bytes of the
// store match by chance.
std::string RandomSecret(size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out(size, ' ');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

// The names of the files in `dir`, each checked to be owner-only.
std::vector<std::string> OwnerOnlyFilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
  }
  return names;
}

TEST_F(KvdbTest, ARemovalLeavesNoByteOfRemovedOrReplacedValuesOnDisk) {
  struct Case {
    const char* name;
    size_t size;
    bool keep_another;
  };
  // The engine keeps a short value on a page with others and a long one
  // (over about 2 KiB) on pages of its own; an empty store is a case of its
  // own for the engine.
  constexpr Case kCases[] = {{"short, beside another entry", 48, true},
                             {"long, beside another entry", 6000, true},
                             {"short, the only entry", 48, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / c.name).string();
    const std::string replaced = RandomSecret(c.size);
    const std::string removed = RandomSecret(c.size);
    const std::string kept = RandomSecret(c.size);
    {
      auto db = NewDB(path);
      ASSERT_TRUE(db.ok()) << db.status();
      ASSERT_TRUE((*db)->Set("JWT", replaced).ok());
      if (c.keep_another) {
        ASSERT_TRUE((*db)->Set("other", kept).ok());
      }
      ASSERT_TRUE((*db)->Set("JWT", removed).ok());
      ASSERT_THAT(PiecesOfSecretIn(path, removed), Not(IsEmpty()))
          << "the scan must see a stored value";

      ASSERT_TRUE((*db)->Del("JWT").ok());
      EXPECT_THAT(PiecesOfSecretIn(path, removed), IsEmpty());
      EXPECT_THAT(PiecesOfSecretIn(path, replaced), IsEmpty());
      EXPECT_THAT(OwnerOnlyFilesIn(path),
                  UnorderedElementsAre("data.mdb", "lock.mdb"));
      // The store goes on, on its new file.
      EXPECT_THAT((*db)->Get("JWT"), KeyNotFound());
      if (c.keep_another) {
        EXPECT_EQ((*db)->Get("other").value_or(""), kept);
      }
      ASSERT_TRUE((*db)->Set("JWT", "again").ok());
    }
    auto db = NewDB(path);
    ASSERT_TRUE(db.ok()) << db.status();
    EXPECT_EQ((*db)->Get("JWT").value_or("<error>"), "again");
    if (c.keep_another) {
      EXPECT_EQ((*db)->Get("other").value_or(""), kept);
    }
  }
}

// Opens the engine on `dir` directly and stores then removes `secret`, as
// a process does that is killed right after the removal's commit, before
// its erase.
void RemoveWithoutErasing(const std::string& dir, const std::string& secret) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
  ASSERT_EQ(mdb_env_set_mapsize(env, kMapSize), MDB_SUCCESS);
  ASSERT_EQ(mdb_env_open(env, dir.c_str(), 0, 0600), MDB_SUCCESS);
  for (bool remove : {false, true}) {
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), MDB_SUCCESS);
    MDB_val key{3, const_cast<char*>("JWT")};
    MDB_val val{secret.size(), const_cast<char*>(secret.data())};
    ASSERT_EQ(remove ? mdb_del(txn, dbi, &key, nullptr)
                     : mdb_put(txn, dbi, &key, &val, 0),
              MDB_SUCCESS);
    ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
  }
  mdb_env_close(env);
}

// The states a kill during a removal's erase can leave; each must open with
// the removal in force and the erase done.
TEST_F(KvdbTest, AnEraseCutShortByAKillIsFinishedAtOpen) {
  enum class Left { kNoNewFile, kAPartNewFile, kTheOldLockTable };
  struct Case {
    const char* name;
    Left left;
  };
  constexpr Case kCases[] = {
      {"killed after the removal's commit", Left::kNoNewFile},
      {"killed while writing the new file", Left::kAPartNewFile},
      {"killed after the rename", Left::kTheOldLockTable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / c.name).string();
    const std::string secret = RandomSecret(64);
    {
      auto db = NewDB(path);
      ASSERT_TRUE(db.ok()) << db.status();
      ASSERT_TRUE((*db)->Set("other", "kept").ok());
      if (c.left == Left::kTheOldLockTable) {
        ASSERT_TRUE((*db)->Set("JWT", secret).ok());
        const std::string lock = path + "/lock.mdb";
        fs::copy_file(lock, path + "/lock.old");
        ASSERT_TRUE((*db)->Del("JWT").ok());
        db->reset();
        fs::rename(path + "/lock.old", lock);
      }
    }
    if (c.left != Left::kTheOldLockTable) {
      ASSERT_NO_FATAL_FAILURE(RemoveWithoutErasing(path, secret));
      ASSERT_THAT(PiecesOfSecretIn(path, secret), Not(IsEmpty()))
          << "the engine keeps freed pages as they were";
    }
    if (c.left == Left::kAPartNewFile) {
      std::ofstream(path + "/compact.mdb") << secret.substr(0, 20);
    }

    auto db = NewDB(path);
    ASSERT_TRUE(db.ok()) << db.status();
    EXPECT_THAT((*db)->Get("JWT"), KeyNotFound());
    EXPECT_EQ((*db)->Get("other").value_or("<error>"), "kept");
    EXPECT_THAT(PiecesOfSecretIn(path, secret), IsEmpty());
    EXPECT_THAT(OwnerOnlyFilesIn(path),
                UnorderedElementsAre("data.mdb", "lock.mdb"));
  }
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

}  // namespace
}  // namespace kavo::kvdb
