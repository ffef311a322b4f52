// The store's tests that need Windows: the access lists of the directory
// and its files.
#include <windows.h>
// windows.h first: aclapi.h builds on its types.
#include <aclapi.h>
#include <lmdb.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvdb/kvdb.h"
#include "kvdb/kvdb_test_util.h"
#include "platform/process.h"
#include "tests/support/secret_scan.h"

namespace kavo::kvdb {
namespace {

// Wine runs these tests too, but does not keep a file's access list.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The SID of the user this process runs as.
std::vector<unsigned char> CurrentUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool ok =
      ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// Checks that `path` has a protected access list with one entry, which
// allows the current user everything; `inherited_by_children` says whether
// that entry passes on to files and directories inside.
void ExpectOwnerOnly(const std::string& path, bool inherited_by_children) {
  SCOPED_TRACE(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide(path.begin(), path.end());
  ASSERT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits from its parent";
  ASSERT_NE(dacl, nullptr) << "no access list: everyone may do anything";
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  const auto all = static_cast<ACCESS_MASK>(FILE_ALL_ACCESS);
  EXPECT_EQ(allowed->Mask & all, all);
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  EXPECT_EQ(allowed->Header.AceFlags & inherit,
            inherited_by_children ? inherit : 0);
  std::vector<unsigned char> user = CurrentUser();
  ASSERT_FALSE(user.empty());
  EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user.data()));
  ::LocalFree(descriptor);
}

TEST_F(KvdbTest, CreatesAnOwnerOnlyDirectoryAndFiles) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not keep a file's access list";
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Set("JWT", "t").ok());
  // A removal replaces the data file; the new one is owner-only too.
  ASSERT_TRUE(db->Set("other", "o").ok());
  ASSERT_TRUE(db->Del("other").ok());

  ExpectOwnerOnly(dbPath_, /*inherited_by_children=*/true);
  for (const char* name : {"data.mdb", "lock.mdb", "kvdb.lock"}) {
    ExpectOwnerOnly(dbPath_ + "\\" + name, /*inherited_by_children=*/false);
  }
}

// The helper's full path: beside this test program (programs are started
// by full path only, never found by a search).
std::string HelperPath() {
  char self[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  dir.erase(dir.find_last_of("\\/") + 1);
  return dir + KVDB_TEST_HELPER;
}

// The exit code of kvdb_test_helper run with `args`, or -1.
int RunHelper(const std::vector<std::string>& args) {
  platform::StartResult started = platform::Process::Start(
      HelperPath(), args, platform::ChildOutput::kDiscard);
  if (!started.process) {
    ADD_FAILURE() << started.error;
    return -1;
  }
  return started.process->Wait().code;
}

// The hold is a lock on a file, which a second process must meet too (the
// POSIX tests check the same through the directory's flock, with texts).
TEST_F(KvdbTest, AnotherProcessCannotOpenTheStoreWhileItIsOpen) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Set("JWT", "t").ok());
  EXPECT_EQ(RunHelper({"open", dbPath_}), 1) << "opened a held store";
  db.reset();
  EXPECT_EQ(RunHelper({"open", dbPath_}), 0) << "the hold outlived the store";
}

// A token stored in plain text by an earlier version is still read, and is
// encrypted from its next write on; no value is ever in a file as it is.
TEST_F(KvdbTest, ValuesAreKeptEncryptedAndPlainOnesStillRead) {
  const std::string old_token = RandomSecret(64);
  ASSERT_NE(Open(), nullptr);  // creates the store
  {
    // As an earlier version stored it: the engine's own put.
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
    ASSERT_EQ(mdb_env_set_mapsize(env, kMapSize), MDB_SUCCESS);
    ASSERT_EQ(mdb_env_open(env, dbPath_.c_str(), 0, 0600), MDB_SUCCESS);
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), MDB_SUCCESS);
    MDB_val key{3, const_cast<char*>("JWT")};
    MDB_val val{old_token.size(), const_cast<char*>(old_token.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), MDB_SUCCESS);
    ASSERT_EQ(mdb_txn_commit(txn), MDB_SUCCESS);
    mdb_env_close(env);
  }
  auto db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Get("JWT").value_or("<error>"), old_token);

  const std::string new_token = RandomSecret(64);
  ASSERT_TRUE(db->Set("JWT", new_token).ok());
  EXPECT_EQ(db->Get("JWT").value_or("<error>"), new_token);
  EXPECT_EQ(db->Dump().entries,
            (std::map<std::string, std::string>{{"JWT", new_token}}));
  EXPECT_THAT(::kavo::testing::PiecesOfSecretIn(dbPath_, new_token),
              ::testing::IsEmpty());
  // The write freed the page of the plain value; the next open rewrites the
  // store without it.
  db.reset();
  db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(::kavo::testing::PiecesOfSecretIn(dbPath_, old_token),
              ::testing::IsEmpty());
  EXPECT_EQ(db->Get("JWT").value_or("<error>"), new_token);
}

}  // namespace
}  // namespace kavo::kvdb
