// The hold on a written file on Windows: while it lives, the file can be read
// but not written, deleted or replaced, by anybody, this process included.
// (POSIX holds nothing; see file.h.)
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/test_temp_dir.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

constexpr char kProfile[] = "client\ndev tun\nremote vpn.example.net 1194\n";

// 0 when `path` opens with `access`, sharing everything as a cooperative
// writer would; the error code otherwise.
DWORD OpenError(const std::wstring& path, DWORD access) {
  ScopedHandle file(
      ::CreateFileW(path.c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.is_valid() ? 0 : ::GetLastError();
}

DWORD ErrorOf(BOOL ok) { return ok ? 0 : ::GetLastError(); }

TEST(FileHoldWin32Test, AHeldFileCanBeReadButNotChangedReplacedOrRemoved) {
  TestTempDir dir;
  const std::string path = dir.Path("conf.ovpn");
  const std::wstring target = Widen(path);
  const std::wstring planted = Widen(dir.WriteFile("planted", "up evil\n"));
  const std::wstring away = Widen(dir.Path("moved-away"));

  HeldFile held = WriteFileAtomicAndHold(path, kProfile);
  ASSERT_EQ(held.error, "");
  ASSERT_NE(held.hold, nullptr);

  struct Attempt {
    const char* what;
    std::function<DWORD()> run;
  };
  const Attempt attempts[] = {
      {"open for writing", [&] { return OpenError(target, GENERIC_WRITE); }},
      {"open for appending",
       [&] { return OpenError(target, FILE_APPEND_DATA); }},
      {"open for deleting", [&] { return OpenError(target, DELETE); }},
      {"delete", [&] { return ErrorOf(::DeleteFileW(target.c_str())); }},
      {"rename another file over it",
       [&] {
         return ErrorOf(::MoveFileExW(planted.c_str(), target.c_str(),
                                      MOVEFILE_REPLACE_EXISTING));
       }},
      {"rename it away",
       [&] { return ErrorOf(::MoveFileW(target.c_str(), away.c_str())); }},
      {"write it anew with WriteFileAtomic",
       [&] {
         return WriteFileAtomic(path, "changed\n").empty() ? DWORD{0}
                                                           : DWORD{1};
       }},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    EXPECT_NE(attempt.run(), 0u) << "succeeded while the file was held";
    EXPECT_EQ(ReadTestFile(path), kProfile) << "readers still read it";
  }

  held.hold.reset();
  EXPECT_EQ(OpenError(target, GENERIC_WRITE), 0u);
  EXPECT_EQ(OpenError(target, DELETE), 0u);
  EXPECT_EQ(WriteFileAtomic(path, "changed\n"), "");
  EXPECT_EQ(ErrorOf(::MoveFileExW(planted.c_str(), target.c_str(),
                                  MOVEFILE_REPLACE_EXISTING)),
            0u);
  EXPECT_EQ(ReadTestFile(path), "up evil\n");
  EXPECT_EQ(ErrorOf(::DeleteFileW(target.c_str())), 0u);
}

// The next profile is written once the holds on the old one are gone: a
// writer that still holds the old file cannot replace it, and its failure
// leaves the old file and its hold as they were.
TEST(FileHoldWin32Test, ANewWriteSucceedsOnlyOnceTheOldHoldIsDropped) {
  TestTempDir dir;
  const std::string path = dir.Path("conf.ovpn");
  HeldFile first = WriteFileAtomicAndHold(path, "first\n");
  ASSERT_EQ(first.error, "");

  HeldFile refused = WriteFileAtomicAndHold(path, "second\n");
  EXPECT_EQ(refused.hold, nullptr);
  EXPECT_NE(refused.error.find("rename " + path + ": "), std::string::npos)
      << refused.error;
  EXPECT_EQ(ReadTestFile(path), "first\n");

  first.hold.reset();
  HeldFile second = WriteFileAtomicAndHold(path, "second\n");
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(ReadTestFile(path), "second\n");
  EXPECT_NE(OpenError(Widen(path), GENERIC_WRITE), 0u) << "held again";
}


// A reparse point standing as the profile is refused before anything is
// written, by both writes; the link and what it leads to stay as they were.
TEST(FileHoldWin32Test, AReparsePointAsTheFileIsRefused) {
  TestTempDir dir;
  const std::string path = dir.Path("conf.ovpn");
  const std::string target = dir.WriteFile("outside", "known bytes\n");
  const std::wstring link = Widen(path);
  // The flag that lets a user without the privilege make a link (where
  // developer mode is on); older mingw-w64 headers lack its name.
  constexpr DWORD kAllowUnprivileged = 0x2;
  if (!::CreateSymbolicLinkW(link.c_str(), Widen(target).c_str(),
                             kAllowUnprivileged)) {
    GTEST_SKIP() << "cannot create a symbolic link here: error "
                 << ::GetLastError();
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the system does not show the symbolic link it made as a "
                    "reparse point";
  }
  const std::string refusal =
      "open " + path +
      ": it is a reparse point (a symbolic link or a junction) - remove it; "
      "the service follows no link where it keeps its files";
  EXPECT_EQ(WriteFileAtomic(path, kProfile), refusal);
  HeldFile held = WriteFileAtomicAndHold(path, kProfile);
  EXPECT_EQ(held.hold, nullptr);
  EXPECT_EQ(held.error, refusal);
  EXPECT_EQ(ReadTestFile(target), "known bytes\n");
  EXPECT_NE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
            0u)
      << "the link is left in place";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 2u) << "no temporary file is left";
}

}  // namespace
}  // namespace kavo::platform
