#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dir_trust.h"
#include "platform/dumpable.h"
#include "platform/test_temp_dir.h"

namespace kavo::platform {
namespace {

using ::testing::HasSubstr;

constexpr uid_t kOtherUid = 4242;

// Not elevated: the service's own account may write (its programs could
// anyway); a group that can is only worth a warning.
TEST(CheckDirectoryTest, OwnerAndModeDecide) {
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<uid_t> owner;  // changed only when the test runs as root
    DirectoryTrust want;
    const char* reason;  // a part of the reason, or "" for none
    const char* fix;     // a part of the fix
  };
  const Case kCases[] = {
      {"owner only", 0700, {}, DirectoryTrust::kTrusted, "", ""},
      {"others may read and search",
       0755,
       {},
       DirectoryTrust::kTrusted,
       "",
       ""},
      {"group may write",
       0770,
       {},
       DirectoryTrust::kGroupWritable,
       "can write to it (mode 0770)",
       "chmod g-w "},
      {"everyone may write",
       0777,
       {},
       DirectoryTrust::kUntrusted,
       "every account can write to it (mode 0777)",
       "chmod o-w "},
      {"only others may write",
       0703,
       {},
       DirectoryTrust::kUntrusted,
       "every account can write to it (mode 0703)",
       "chmod o-w "},
      // The sticky bit keeps nobody from planting a file that is not there
      // yet.
      {"sticky and everyone may write",
       01777,
       {},
       DirectoryTrust::kUntrusted,
       "(mode 1777)",
       "chmod o-w "},
      {"another account's", 0700, kOtherUid, DirectoryTrust::kUntrusted,
       "it belongs to uid 4242, not to this account", "chown "},
      {"another account's, even when closed to others", 0500, kOtherUid,
       DirectoryTrust::kUntrusted, "belongs to uid 4242", "chown"},
      {"root's", 0755, 0, DirectoryTrust::kTrusted, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.owner.has_value() && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "not root: cannot give a directory away";
      continue;
    }
    TestTempDir temp;
    const std::string dir = temp.Path("state");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (c.owner.has_value()) {
      ASSERT_EQ(::chown(dir.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);

    DirectoryCheck check = CheckDirectory(dir, /*elevated=*/false);
    EXPECT_EQ(check.trust, c.want);
    EXPECT_THAT(check.reason, HasSubstr(c.reason));
    EXPECT_THAT(check.fix, HasSubstr(c.fix));
    // Every fix names the directory it is about.
    if (c.want != DirectoryTrust::kTrusted) {
      EXPECT_THAT(check.fix, HasSubstr(dir));
    }
  }
}

TEST(CheckDirectoryTest, LinksAreFollowedAndFailuresSaySo) {
  TestTempDir temp;
  const std::string open_dir = temp.Path("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string link = temp.Path("link");
  ASSERT_EQ(::symlink(open_dir.c_str(), link.c_str()), 0);
  EXPECT_EQ(CheckDirectory(link, false).trust, DirectoryTrust::kUntrusted)
      << "the directory a link leads to is the one that is used";

  EXPECT_EQ(CheckDirectory(temp.Path("absent"), false).trust,
            DirectoryTrust::kMissing);

  const std::string file = temp.WriteFile("file", "x");
  DirectoryCheck through_file = CheckDirectory(file + "/db", true);
  EXPECT_EQ(through_file.trust, DirectoryTrust::kUnknown);
  EXPECT_EQ(through_file.reason, "stat " + file + "/db: not a directory");
}

// The decision alone, for any owner and mode: elevated (root's service),
// the user's own account is no longer trusted, and neither is a group.
TEST(JudgeOwnerAndModeTest, ElevatedTrustsRootAlone) {
  struct Case {
    const char* name;
    unsigned owner;
    unsigned mode;
    unsigned self;
    bool elevated;
    DirectoryTrust want;
    const char* reason;
    const char* fix;
  };
  const Case kCases[] = {
      // Not elevated: today's rule.
      {"own, owner only", 1000, 040700, 1000, false, DirectoryTrust::kTrusted,
       "", ""},
      {"root's", 0, 040755, 1000, false, DirectoryTrust::kTrusted, "", ""},
      {"own, group may write", 1000, 040770, 1000, false,
       DirectoryTrust::kGroupWritable, "group 50 can write to it (mode 0770)",
       "chmod g-w /s unless every member of that group may change the "
       "service's files"},
      {"another's", 4242, 040700, 1000, false, DirectoryTrust::kUntrusted,
       "it belongs to uid 4242, not to this account (uid 1000) or root",
       "chown 1000 /s, or start the service in a directory of its own "
       "account"},
      {"everyone may write", 1000, 040777, 1000, false,
       DirectoryTrust::kUntrusted, "every account can write to it (mode 0777)",
       "chmod o-w /s"},
      // Elevated: root alone.
      {"elevated, root's", 0, 040755, 0, true, DirectoryTrust::kTrusted, "",
       ""},
      {"elevated, root's file", 0, 0100600, 0, true, DirectoryTrust::kTrusted,
       "", ""},
      {"elevated, group may write", 0, 040770, 0, true,
       DirectoryTrust::kUntrusted, "group 50 can write to it (mode 0770)",
       "chmod g-w /s"},
      {"elevated, group and everyone may write", 0, 040777, 0, true,
       DirectoryTrust::kUntrusted, "every account can write to it (mode 0777)",
       "chmod go-w /s"},
      {"elevated, only others may write", 0, 040703, 0, true,
       DirectoryTrust::kUntrusted, "every account can write to it (mode 0703)",
       "chmod o-w /s"},
      {"elevated, sticky and open", 0, 041777, 0, true,
       DirectoryTrust::kUntrusted, "every account can write to it (mode 1777)",
       "chmod go-w /s"},
      {"elevated, the user's", 1000, 040700, 0, true,
       DirectoryTrust::kUntrusted, "it belongs to uid 1000, not to root",
       "chown 0 /s"},
      // The user's own programs run as this account, so even a process
      // whose own account owns it does not trust it when elevated.
      {"elevated, this account's", 1000, 040700, 1000, true,
       DirectoryTrust::kUntrusted, "it belongs to uid 1000, not to root",
       "chown 0 /s"},
      {"elevated, read-only for the user", 1000, 0100444, 0, true,
       DirectoryTrust::kUntrusted, "it belongs to uid 1000, not to root",
       "chown 0 /s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DirectoryCheck check =
        JudgeOwnerAndMode("/s", c.owner, 50, c.mode, c.self, c.elevated);
    EXPECT_EQ(check.trust, c.want);
    EXPECT_EQ(check.reason, c.reason);
    EXPECT_EQ(check.fix, c.fix);
  }
}

TEST(CheckFileTest, ElevatedRefusesAFileOfTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TestTempDir temp;
  const std::string file = temp.WriteFile("data.mdb", "x");
  EXPECT_EQ(CheckFile(file, true).trust, DirectoryTrust::kTrusted);
  ASSERT_EQ(::chown(file.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
  DirectoryCheck check = CheckFile(file, true);
  EXPECT_EQ(check.trust, DirectoryTrust::kUntrusted);
  EXPECT_EQ(check.reason, "it belongs to uid 4242, not to root");
  EXPECT_EQ(check.fix, "chown 0 " + file);
  EXPECT_EQ(CheckFile(temp.Path("absent"), true).trust,
            DirectoryTrust::kMissing);
  // db/ is a file: the store says so when it opens it.
  EXPECT_EQ(CheckFile(file + "/data.mdb", true).trust,
            DirectoryTrust::kMissing);
}

// The file a root service reads or runs by name, and every directory the
// name is looked up through: whoever may change one of them can put another
// file in its place.
TEST(CheckFileAndDirectoriesAboveTest, EveryDirectoryOnTheWayIsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    // Lays out the case below `root` (root's, 0700) and returns the path to
    // check.
    std::function<std::string(const std::string& root)> prepare;
    DirectoryTrust want;
    // The reason and fix, with "@" standing for `root`.
    const char* reason;
    const char* fix;
  };
  auto dir = [](const std::string& path, mode_t mode, uid_t owner = 0) {
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  };
  auto file = [](const std::string& path, mode_t mode, uid_t owner = 0) {
    std::ofstream(path) << "x";
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const Case kCases[] = {
      {"root's all the way",
       [&](const std::string& r) {
         dir(r + "/bin", 0755);
         file(r + "/bin/prog", 0755);
         return r + "/bin/prog";
       },
       DirectoryTrust::kTrusted, "", ""},
      {"the file is another account's",
       [&](const std::string& r) {
         file(r + "/prog", 0755, kOtherUid);
         return r + "/prog";
       },
       DirectoryTrust::kUntrusted, "it belongs to uid 4242, not to root",
       "chown 0 @/prog"},
      {"the file is writable by its group",
       [&](const std::string& r) {
         file(r + "/ca.pem", 0664);
         return r + "/ca.pem";
       },
       DirectoryTrust::kUntrusted, "group 0 can write to it (mode 0664)",
       "chmod g-w @/ca.pem"},
      {"the directory is another account's",
       [&](const std::string& r) {
         dir(r + "/bin", 0755, kOtherUid);
         file(r + "/bin/prog", 0755);
         return r + "/bin/prog";
       },
       DirectoryTrust::kUntrusted,
       "the directory @/bin above it belongs to uid 4242, not to root",
       "chown 0 @/bin"},
      {"a directory further up is writable by its group",
       [&](const std::string& r) {
         dir(r + "/opt", 0775);
         dir(r + "/opt/bin", 0755);
         file(r + "/opt/bin/prog", 0755);
         return r + "/opt/bin/prog";
       },
       DirectoryTrust::kUntrusted,
       "group 0 can write to the directory @/opt above it (mode 0775)",
       "chmod g-w @/opt"},
      {"missing, in a directory of root's",
       [&](const std::string& r) { return r + "/absent/prog"; },
       DirectoryTrust::kMissing, "", ""},
      // The sticky bit keeps others from removing or renaming root's
      // entries; it does not keep them from creating a missing one, nor
      // protect their own.
      {"root's, in a sticky directory everyone may write",
       [&](const std::string& r) {
         dir(r + "/tmp", 01777);
         file(r + "/tmp/ca.pem", 0644);
         return r + "/tmp/ca.pem";
       },
       DirectoryTrust::kTrusted, "", ""},
      {"another's, in a sticky directory everyone may write",
       [&](const std::string& r) {
         dir(r + "/tmp", 01777);
         dir(r + "/tmp/d", 0755, kOtherUid);
         file(r + "/tmp/d/ca.pem", 0644);
         return r + "/tmp/d/ca.pem";
       },
       DirectoryTrust::kUntrusted,
       "the directory @/tmp/d above it belongs to uid 4242, not to root",
       "chown 0 @/tmp/d"},
      {"another's link, in a sticky directory everyone may write",
       [&](const std::string& r) {
         dir(r + "/tmp", 01777);
         file(r + "/ca.pem", 0644);
         const std::string link = r + "/tmp/ca.pem";
         EXPECT_EQ(::symlink("../ca.pem", link.c_str()), 0);
         EXPECT_EQ(::lchown(link.c_str(), kOtherUid, kOtherUid), 0);
         return link;
       },
       DirectoryTrust::kUntrusted,
       "every account can write to the directory @/tmp above it (mode "
       "1777), and its entry @/tmp/ca.pem belongs to uid 4242, so the sticky "
       "bit does not keep it from being replaced",
       "chown -h 0 @/tmp/ca.pem, or keep the file in a directory of root's "
       "that "
       "others cannot write"},
      {"missing, in a sticky directory everyone may write",
       [&](const std::string& r) {
         dir(r + "/tmp", 01777);
         return r + "/tmp/ca.pem";
       },
       DirectoryTrust::kUntrusted,
       "every account can write to the directory @/tmp above it (mode "
       "1777), and nothing is at @/tmp/ca.pem yet, so any of them may put it "
       "there",
       "create @/tmp/ca.pem as root, or keep the file in a directory of "
       "root's that others cannot write"},
      {"a directory everyone may write, without a sticky bit",
       [&](const std::string& r) {
         dir(r + "/pub", 0777);
         file(r + "/pub/prog", 0755);
         return r + "/pub/prog";
       },
       DirectoryTrust::kUntrusted,
       "every account can write to the directory @/pub above it (mode 0777)",
       "chmod go-w @/pub"},
      // A link is followed as the kernel follows it: the directories it
      // leads through count, and so does the one that holds the link.
      {"a link of root's into another account's directory",
       [&](const std::string& r) {
         dir(r + "/theirs", 0755, kOtherUid);
         file(r + "/theirs/prog", 0755);
         EXPECT_EQ(
             ::symlink((r + "/theirs/prog").c_str(), (r + "/prog").c_str()), 0);
         return r + "/prog";
       },
       DirectoryTrust::kUntrusted,
       "the directory @/theirs above it belongs to uid 4242, not to root",
       "chown 0 @/theirs"},
      {"a link in another account's directory to a file of root's",
       [&](const std::string& r) {
         dir(r + "/bin", 0755);
         file(r + "/bin/prog", 0755);
         dir(r + "/theirs", 0755, kOtherUid);
         EXPECT_EQ(::symlink("../bin/prog", (r + "/theirs/prog").c_str()), 0);
         return r + "/theirs/prog";
       },
       DirectoryTrust::kUntrusted,
       "the directory @/theirs above it belongs to uid 4242, not to root",
       "chown 0 @/theirs"},
      {"a relative link and a dot-dot among root's",
       [&](const std::string& r) {
         dir(r + "/bin", 0755);
         dir(r + "/lib", 0755);
         file(r + "/lib/prog-1", 0755);
         EXPECT_EQ(::symlink("../lib/prog-1", (r + "/bin/prog").c_str()), 0);
         return r + "/lib/../bin/prog";
       },
       DirectoryTrust::kTrusted, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestTempDir temp;
    // The directories above the temporary one are the system's; the walk
    // goes through them too.
    const std::string root = std::filesystem::canonical(temp.path()).string();
    const std::string path = c.prepare(root);
    auto expand = [&root](std::string text) {
      for (std::size_t at = text.find('@'); at != std::string::npos;
           at = text.find('@', at + root.size())) {
        text.replace(at, 1, root);
      }
      return text;
    };
    DirectoryCheck check =
        CheckFileAndDirectoriesAbove(path, FileUse::kRun, /*elevated=*/true);
    EXPECT_EQ(check.trust, c.want);
    EXPECT_EQ(check.reason, expand(c.reason));
    EXPECT_EQ(check.fix, expand(c.fix));
    // Not elevated, nothing is examined.
    EXPECT_EQ(CheckFileAndDirectoriesAbove(path, FileUse::kRun, false).trust,
              DirectoryTrust::kTrusted);
  }
}

TEST(CheckFileAndDirectoriesAboveTest, ALinkLoopCannotBeChecked) {
  TestTempDir temp;
  const std::string root = std::filesystem::canonical(temp.path()).string();
  ASSERT_EQ(::symlink("b", (root + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root + "/b").c_str()), 0);
  DirectoryCheck check =
      CheckFileAndDirectoriesAbove(root + "/a", FileUse::kRead, true);
  if (::geteuid() != 0) {
    // The temporary directory is not root's: refused before the loop.
    EXPECT_EQ(check.trust, DirectoryTrust::kUntrusted);
    return;
  }
  EXPECT_EQ(check.trust, DirectoryTrust::kUnknown);
  EXPECT_EQ(check.reason,
            "follow " + root + "/a: too many levels of symbolic links");
}

// Restores PATH when it goes.
class PathOverride {
 public:
  explicit PathOverride(const char* value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value != nullptr) {
      ::setenv("PATH", value, 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~PathOverride() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The file that would run is the one execvp would pick; everything PATH
// searches before it would run instead if a file appeared there.
TEST(ProgramThatWouldRunTest, FollowsTheSearchOfTheStart) {
  TestTempDir temp;
  const std::string empty = temp.Path("empty");
  const std::string plain = temp.Path("plain");
  const std::string runs = temp.Path("runs");
  for (const std::string& d : {empty, plain, runs}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  }
  // Not executable: execve refuses it and the search goes on.
  temp.WriteFile("plain/prog", "x");
  temp.WriteFile("runs/prog", "#!/bin/sh\n", std::filesystem::perms::owner_all);
  {
    PathOverride path((empty + "::" + plain + ":" + runs).c_str());
    std::vector<std::string> before;
    EXPECT_EQ(ProgramThatWouldRun("prog", &before), runs + "/prog");
    EXPECT_THAT(before, ::testing::ElementsAre(empty + "/prog", "prog",
                                               plain + "/prog"));
    EXPECT_EQ(ProgramThatWouldRun("prog", nullptr), runs + "/prog");
    // A name with a slash is that file, without a search.
    EXPECT_EQ(ProgramThatWouldRun(plain + "/prog", &before), plain + "/prog");
    EXPECT_TRUE(before.empty());
    EXPECT_EQ(ProgramThatWouldRun("./prog", &before), "./prog");
    // Nothing runs: every candidate would be tried.
    EXPECT_EQ(ProgramThatWouldRun("absent", &before), runs + "/absent");
    EXPECT_THAT(before, ::testing::ElementsAre(empty + "/absent", "absent",
                                               plain + "/absent"));
  }
  PathOverride unset(nullptr);
  std::vector<std::string> before;
  EXPECT_EQ(ProgramThatWouldRun("kavo-absent", &before),
            "/usr/bin/kavo-absent");
  EXPECT_THAT(before, ::testing::ElementsAre("/bin/kavo-absent"));
}

// Exits 0 when KeepMemoryPrivate left this process not dumpable.
[[noreturn]] void ExitWithDumpableState() {
  const bool kept = KeepMemoryPrivate().empty();
  std::_Exit(kept && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
}

TEST(KeepMemoryPrivateDeathTest, TheProcessIsNoLongerDumpable) {
  EXPECT_EXIT(ExitWithDumpableState(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavo::platform
