/*
 * Runs WriteFileAtomic, and for links WriteFileAtomicAndHold too, on real files, then checks the
 * returned text, the content, the mode and the directory's entries. Listing the entries catches a
 * leftover temporary file, which a content check would miss. The working directory, the umask and
 * the file size limit belong to the whole process, so a test that changes one puts it back, and
 * these tests cannot run side by side as threads of one process.
 */
#include "platform/file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/test_temp_dir.h"

namespace kavo::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOfArray;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Makes the temporary directory the working directory, so paths read as
// the service gives them ("conf.ovpn"), and restores the old one.
class InTempDir {
 public:
  // `dir_` is declared before `old_`, so the directory exists before the body enters it. The
  // destructor's body runs before the members are destroyed, so the process has left the directory
  // by the time `dir_` goes.
  InTempDir() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~InTempDir() { fs::current_path(old_); }
  const TestTempDir& dir() const { return dir_; }

  // Names of the entries of the working directory.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  TestTempDir dir_;
  fs::path old_;
};

// Follows links and keeps the permission bits with set-ID and sticky, dropping the file type. If
// stat fails, the test fails and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, WritesExactBytesOwnerOnlyWhateverWasThere) {
  // The length is given because the text holds a NUL: without it the string would end after the 6
  // bytes of "line\r\n".
  const std::string binary("line\r\n\0\xff end", 12);
  const std::string large(3 << 20, 'x');
  const struct {
    const char* name;
    bool old_exists;
    fs::perms old_mode;
    std::string content;
  } cases[] = {
      {"absent", false, fs::perms::none, "fresh"},
      {"world readable", true, fs::perms::all, binary},
      {"read-only", true, fs::perms::owner_read, "replaced"},
      {"group writable", true,
       fs::perms::owner_read | fs::perms::group_write | fs::perms::others_read,
       large},
      {"emptied", true, fs::perms::owner_all, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InTempDir cwd;
    if (c.old_exists)
      cwd.dir().WriteFile("conf.ovpn", "old content", c.old_mode);
    // The mode must not depend on the umask, even one that takes away the
    // owner's write permission.
    const mode_t old_umask = ::umask(0277);
    // Under umask 0277 openat's 0600 becomes 0400. The open descriptor can still be written, and
    // fchmod then sets 0600, which the mode check below relies on.
    EXPECT_EQ(WriteFileAtomic("conf.ovpn", c.content), "");
    ::umask(old_umask);
    EXPECT_EQ(ReadTestFile("conf.ovpn"), c.content);
    EXPECT_EQ(ModeOf("conf.ovpn"), 0600u);
    EXPECT_THAT(cwd.Entries(), ElementsAre("conf.ovpn"));  // no temporary left
  }
}

// The slash in the path makes WriteFileAtomic open the directory itself instead of working
// relative to AT_FDCWD.
TEST(WriteFileAtomicTest, WritesIntoOtherDirectoryByFullPath) {
  TestTempDir dir;
  const std::string path = dir.Path("conf.ovpn");
  EXPECT_EQ(WriteFileAtomic(path, "a"), "");
  EXPECT_EQ(WriteFileAtomic(path, "bb"), "");
  EXPECT_EQ(ReadTestFile(path), "bb");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(WriteFileAtomicTest, FailureLeavesOldStateAndNoTemporaryFile) {
  InTempDir cwd;
  cwd.dir().WriteFile("plain", "a regular file");
  fs::create_directory("dir");
  cwd.dir().WriteFile("dir/inside", "keeps the directory non-empty");
  fs::create_directory("locked");
  cwd.dir().WriteFile("locked/conf.ovpn", "old content");
  // Read and execute let the directory be opened and searched, so the failure comes from creating
  // the temporary file in it.
  fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
  const struct {
    const char* path;
    const char* error;
    bool only_without_root;  // root writes into read-only directories
  } cases[] = {
      {"plain/conf.ovpn", "open plain/conf.ovpn: not a directory", false},
      {"missing/conf.ovpn", "open missing/conf.ovpn: no such file or directory",
       false},
      {"dir", "rename dir: is a directory", false},
      {"locked/conf.ovpn", "open locked/conf.ovpn: permission denied", true},
  };
  // The cases stop at different steps: "plain" and "missing" when the directory is opened,
  // "locked" when the temporary file is created, and "dir" only at the rename, after a whole
  // temporary file was written that must be removed again.
  for (const auto& c : cases) {
    if (c.only_without_root && ::geteuid() == 0) continue;
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WriteFileAtomic(c.path, "new content"), c.error);
  }
  EXPECT_THAT(cwd.Entries(), UnorderedElementsAre("plain", "dir", "locked"));
  EXPECT_EQ(ReadTestFile("plain"), "a regular file");
  std::vector<std::string> in_dir;
  for (const auto& e : fs::directory_iterator("dir")) {
    in_dir.push_back(e.path().filename().string());
  }
  EXPECT_THAT(in_dir, ElementsAre("inside"));
  EXPECT_EQ(ReadTestFile("locked/conf.ovpn"), "old content");
  // Without write permission on the directory a non-root user could not delete the file in it.
  fs::permissions("locked", fs::perms::owner_all);
}

// Limits the size of files this process may write, as a full disk would,
// and restores the limit. The signal that comes with the limit is ignored,
// so write() fails with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit_;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes first, so that no write can meet it once SIGXFSZ has its old handler back,
  // whose default ends the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_limit_;
  sighandler_t old_handler_;
};

TEST(WriteFileAtomicTest, WriteFailureKeepsOldFile) {
  InTempDir cwd;
  cwd.dir().WriteFile("conf.ovpn", "old content", fs::perms::owner_all);
  std::string error;
  {
    FileSizeLimit limit(1024);
    // A first write can store 1024 of the 4096 bytes; WriteAll then tries the remaining 3072 and
    // gets EFBIG.
    error = WriteFileAtomic("conf.ovpn", std::string(4096, 'n'));
  }
  EXPECT_EQ(error, "write conf.ovpn: file too large");
  EXPECT_EQ(ReadTestFile("conf.ovpn"), "old content");
  // 0700 is the old file's own mode; the 0600 was set on the temporary file alone.
  EXPECT_EQ(ModeOf("conf.ovpn"), 0700u);
  EXPECT_THAT(cwd.Entries(), ElementsAre("conf.ovpn"));
}

TEST(WriteFileAtomicTest, ConcurrentWritersLeaveOneWholeContent) {
  InTempDir cwd;
  std::vector<std::string> contents;
  // Four contents of 65,536 bytes, each a single repeated letter, so a mixture of two writers'
  // bytes would equal none of them.
  for (char c = 'a'; c < 'a' + 4; ++c) contents.emplace_back(64 << 10, c);
  std::vector<std::thread> writers;
  for (const std::string& content : contents) {
    writers.emplace_back([&content] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(WriteFileAtomic("conf.ovpn", content), "");
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_THAT(ReadTestFile("conf.ovpn"), AnyOfArray(contents));
  EXPECT_THAT(cwd.Entries(), ElementsAre("conf.ovpn"));
}


// A link standing as the file is refused, whether it points at a file or at
// nothing, and whichever way the path is given; the link, what it points at
// and the directory stay as they were.
TEST(WriteFileAtomicTest, ALinkAsTheFileIsRefusedAndItsTargetUntouched) {
  InTempDir cwd;
  const std::string outside = cwd.dir().WriteFile(
      "outside", "known bytes", fs::perms::owner_read | fs::perms::group_read);
  const std::string missing = cwd.dir().Path("missing");
  const std::string refusal =
      ": it is a symbolic link - remove it; the service follows no link "
      "where it keeps its files";
  struct Case {
    std::string path;
    std::string target;
    bool hold;
  };
  const Case cases[] = {
      {"conf.ovpn", outside, false},
      {"conf.ovpn", missing, false},
      {cwd.dir().Path("conf.ovpn"), outside, false},
      {"conf.ovpn", outside, true},
      {cwd.dir().Path("conf.ovpn"), missing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.target + (c.hold ? " (held)" : ""));
    fs::create_symlink(c.target, "conf.ovpn");
    const std::string error =
        c.hold ? WriteFileAtomicAndHold(c.path, "new content").error
               : WriteFileAtomic(c.path, "new content");
    EXPECT_EQ(error, "open " + c.path + refusal);
    EXPECT_TRUE(fs::is_symlink("conf.ovpn"));
    EXPECT_EQ(fs::read_symlink("conf.ovpn"), c.target);
    EXPECT_EQ(ReadTestFile(outside), "known bytes");
    EXPECT_EQ(ModeOf(outside), 0440u);
    // symlink_status does not follow links, so even a dangling link at `missing` would count as
    // created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << "created";
    EXPECT_THAT(cwd.Entries(), UnorderedElementsAre("conf.ovpn", "outside"));
    // Removes the link, not its target, so the next case can create its own under the same name.
    fs::remove("conf.ovpn");
  }
  // Once the link is gone the write succeeds.
  EXPECT_EQ(WriteFileAtomic("conf.ovpn", "new content"), "");
  EXPECT_EQ(ReadTestFile("conf.ovpn"), "new content");
}

}  // namespace
}  // namespace kavo::platform
