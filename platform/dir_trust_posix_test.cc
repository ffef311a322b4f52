#include "platform/dir_trust.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dumpable.h"
#include "platform/test_temp_dir.h"

namespace kavo::platform {
namespace {

using ::testing::HasSubstr;

constexpr uid_t kOtherUid = 4242;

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

    DirectoryCheck check = CheckDirectory(dir);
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
  EXPECT_EQ(CheckDirectory(link).trust, DirectoryTrust::kUntrusted)
      << "the directory a link leads to is the one that is used";

  EXPECT_EQ(CheckDirectory(temp.Path("absent")).trust,
            DirectoryTrust::kMissing);

  const std::string file = temp.WriteFile("file", "x");
  DirectoryCheck through_file = CheckDirectory(file + "/db");
  EXPECT_EQ(through_file.trust, DirectoryTrust::kUnknown);
  EXPECT_EQ(through_file.reason, "stat " + file + "/db: not a directory");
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
