// The store's tests that hold on every system.
#include "kvdb/kvdb.h"

#include <lmdb.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvdb/kvdb_test_util.h"
#include "platform/user_secret.h"
#include "svc/db_intf.h"
#include "tests/support/secret_scan.h"

namespace kavo::kvdb {
namespace {

using ::kavo::testing::PiecesOfSecretIn;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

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
  // Matchers, not a pattern: the patterns of gtest on Windows have no
  // character classes.
  EXPECT_THAT(
      d.entries.begin()->second,
      ::testing::AllOf(::testing::StartsWith("w"),
                       ::testing::EndsWith(":" + std::to_string(kRounds - 1))));
}

// ---------------------------------------------------------------------------
// Erasing: no byte of a removed or replaced value stays on disk.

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
      if (platform::ProtectsSecretsAtRest()) {
        ASSERT_THAT(PiecesOfSecretIn(path, removed), IsEmpty())
            << "values are kept encrypted";
      } else {
        ASSERT_THAT(PiecesOfSecretIn(path, removed), Not(IsEmpty()))
            << "the scan must see a stored value";
      }

      ASSERT_TRUE((*db)->Del("JWT").ok());
      EXPECT_THAT(PiecesOfSecretIn(path, removed), IsEmpty());
      EXPECT_THAT(PiecesOfSecretIn(path, replaced), IsEmpty());
      EXPECT_THAT(StoreFileNames(path),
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
    EXPECT_THAT(StoreFileNames(path),
                UnorderedElementsAre("data.mdb", "lock.mdb"));
  }
}

}  // namespace
}  // namespace kavo::kvdb
