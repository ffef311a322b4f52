// The store's tests that need Windows: the access lists of the directory
// and its files.
#include <windows.h>
// windows.h first: aclapi.h builds on its types.
#include <aclapi.h>
#include <lmdb.h>
#include <sddl.h>

#include <fstream>
#include <iterator>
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


// ---------------------------------------------------------------------------
// An elevated service's store, and no link followed where it keeps files.

// The owner and the access list of `path`, read back as SDDL: the owner's
// alias ("BA"), the list's flags ("PAI") and its entries ("A;OICI;FA;;;SY").
struct Sddl {
  std::string owner;
  std::string flags;
  std::vector<std::string> entries;
};

Sddl ReadSddl(const std::string& path) {
  Sddl out;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide(path.begin(), path.end());
  if (::GetNamedSecurityInfoW(
          wide.c_str(), SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
          nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the descriptor of " << path;
    return out;
  }
  wchar_t* text = nullptr;
  const bool converted = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  ::LocalFree(descriptor);
  if (!converted) {
    ADD_FAILURE() << "cannot convert the descriptor of " << path;
    return out;
  }
  const std::wstring wsddl(text);
  ::LocalFree(text);
  const std::string sddl(wsddl.begin(), wsddl.end());
  const size_t dacl = sddl.find("D:");
  if (sddl.rfind("O:", 0) == 0) out.owner = sddl.substr(2, dacl - 2);
  if (dacl == std::string::npos) return out;
  size_t at = sddl.find('(', dacl);
  out.flags = sddl.substr(dacl + 2, at - dacl - 2);
  while (at != std::string::npos) {
    const size_t end = sddl.find(')', at);
    out.entries.push_back(sddl.substr(at + 1, end - at - 1));
    at = sddl.find('(', end);
  }
  return out;
}

bool Elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = ::GetTokenInformation(token, TokenElevation, &elevation,
                                        sizeof(elevation), &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// Elevated, the store is the system's and the administrators', not the
// user's: the user's unelevated programs share the user's SID.
TEST_F(KvdbTest, AnElevatedStoreBelongsToAdministratorsAndTheSystemOnly) {
  if (!UnderWine() && !Elevated()) {
    GTEST_SKIP() << "needs an elevated test run (the store would shut this "
                    "process out)";
  }
  {
    auto db = NewDB(dbPath_, /*elevated=*/true);
    ASSERT_TRUE(db.ok()) << db.status();
    ASSERT_TRUE((*db)->Set("JWT", "t").ok());
    ASSERT_TRUE((*db)->Set("other", "o").ok());
    ASSERT_TRUE((*db)->Del("other").ok());  // a new data file
  }
  // The store above works with these lists; what they are, only Windows
  // says: Wine derives a file's access list from its Unix mode (the owner's
  // SID and SYSTEM) and keeps neither the owner nor the list it was given.
  if (UnderWine()) GTEST_SKIP() << "Wine does not keep a file's access list";
  const Sddl directory = ReadSddl(dbPath_);
  EXPECT_THAT(directory.owner, ::testing::AnyOf("BA", "SY"));
  EXPECT_THAT(directory.flags, ::testing::HasSubstr("P"));
  EXPECT_THAT(directory.entries,
              ::testing::UnorderedElementsAre("A;OICI;FA;;;SY",
                                              "A;OICI;FA;;;BA"));
  for (const char* name : {"data.mdb", "lock.mdb", "kvdb.lock"}) {
    SCOPED_TRACE(name);
    const Sddl file = ReadSddl(dbPath_ + "\\" + name);
    EXPECT_THAT(file.flags, ::testing::HasSubstr("P"));
    EXPECT_THAT(file.entries,
                ::testing::UnorderedElementsAre("A;;FA;;;SY", "A;;FA;;;BA"));
  }
}

// While the store is open its directory cannot be renamed or removed, so
// nobody can put a junction or another directory in its place.
TEST_F(KvdbTest, TheStoreDirectoryCannotBeMovedWhileOpen) {
  const std::wstring wide(dbPath_.begin(), dbPath_.end());
  const std::wstring moved = wide + L"-moved";
  {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(::MoveFileExW(wide.c_str(), moved.c_str(), 0))
        << "the open store's directory was renamed";
    EXPECT_FALSE(::RemoveDirectoryW(wide.c_str()));
    ASSERT_TRUE(db->Set("JWT", "t").ok());
    ASSERT_TRUE(db->Del("JWT").ok());
  }
  EXPECT_TRUE(::MoveFileExW(wide.c_str(), moved.c_str(), 0))
      << "the hold outlived the store: " << ::GetLastError();
}

// A symbolic link where the store keeps a file, or as the store itself, is
// refused, and what it points at is left as it was.
TEST_F(KvdbTest, AReparsePointWhereTheStoreKeepsAFileIsRefused) {
  const std::string target = (dir_ / "outside").string();
  const std::string bytes = "known bytes, not a store";
  std::ofstream(target, std::ios::binary) << bytes;
  const std::string refusal =
      ": it is a reparse point (a symbolic link or a junction) - remove it; "
      "the service follows no link where it keeps its files";
  // The flag that lets a user without the privilege make a link (where
  // developer mode is on); older mingw-w64 headers lack its name.
  constexpr DWORD kAllowUnprivileged = 0x2;
  struct Case {
    const char* name;  // inside db/; empty: db itself
    bool directory;
  };
  for (const Case& c : {Case{"data.mdb", false}, Case{"lock.mdb", false},
                        Case{"kvdb.lock", false}, Case{"", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dbPath_);
    const std::string link = c.directory ? dbPath_ : dbPath_ + "\\" + c.name;
    if (!c.directory) {
      ASSERT_TRUE(fs::create_directory(dbPath_));
    }
    const std::string to = c.directory ? dir_.string() : target;
    const std::wstring wlink(link.begin(), link.end());
    const std::wstring wto(to.begin(), to.end());
    if (!::CreateSymbolicLinkW(
            wlink.c_str(), wto.c_str(),
            (c.directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                kAllowUnprivileged)) {
      GTEST_SKIP() << "cannot create a symbolic link here: error "
                   << ::GetLastError();
    }
    const DWORD attributes = ::GetFileAttributesW(wlink.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      GTEST_SKIP() << "the system does not show the symbolic link it made as "
                      "a reparse point";
    }
    auto db = NewDB(dbPath_, /*elevated=*/false);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(Msg(db.status()),
              (c.directory ? "cannot open store directory " + dbPath_
                           : "cannot open " + dbPath_ + "/" + c.name) +
                  refusal);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    ::RemoveDirectoryW(wlink.c_str());
    ::DeleteFileW(wlink.c_str());
  }
}

}  // namespace
}  // namespace kavo::kvdb
