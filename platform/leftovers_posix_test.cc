#include "platform/leftovers.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/test_temp_dir.h"

namespace kavo::platform {
namespace {

namespace fs = std::filesystem;

TEST(RemoveLeftoverTemporariesTest, RemovesExactlyTheAtomicWritesTemporaries) {
  TestTempDir temp;
  TestTempDir elsewhere;
  const std::string target = elsewhere.WriteFile("target", "keep");
  struct Planted {
    const char* name;
    bool removed;
  };
  const Planted kFiles[] = {
      {"conf.ovpn.tmp.Ab12Cd", true},   {"conf.ovpn.tmp.zzzzzz", true},
      {"conf.ovpn.tmp.00000A", true},   {"conf.ovpn", false},
      {"conf.ovpn.tmp.Ab12C", false},    // five characters
      {"conf.ovpn.tmp.Ab12Cde", false},  // seven
      {"conf.ovpn.tmp.Ab-2Cd", false},   // not a letter or digit
      {"conf.ovpn.tmp.", false},        {"xconf.ovpn.tmp.Ab12Cd", false},
      {"other.tmp.Ab12Cd", false},      {"conf.ovpn.tmp.Ab12Cd.bak", false},
  };
  for (const Planted& f : kFiles) temp.WriteFile(f.name, "secret profile");
  // Named like a temporary file, but not a regular file: left alone, and a
  // link is not followed.
  ASSERT_EQ(
      ::symlink(target.c_str(), temp.Path("conf.ovpn.tmp.Link12").c_str()), 0);
  ASSERT_EQ(::mkdir(temp.Path("conf.ovpn.tmp.Dir123").c_str(), 0700), 0);

  LeftoverRemoval removal = RemoveLeftoverTemporaries(temp.Path("conf.ovpn"));
  EXPECT_EQ(removal.removed, 3);
  EXPECT_EQ(removal.error, "");
  for (const Planted& f : kFiles) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(temp.Path(f.name)), !f.removed);
  }
  EXPECT_TRUE(fs::is_symlink(temp.Path("conf.ovpn.tmp.Link12")));
  EXPECT_EQ(ReadTestFile(target), "keep");
  EXPECT_TRUE(fs::is_directory(temp.Path("conf.ovpn.tmp.Dir123")));
}

TEST(RemoveLeftoverTemporariesTest, MatchesWhatTheAtomicWriteMakes) {
  // The names the writer really gives its temporary files, seen as they
  // are created; each is then planted again as a crash would leave it.
  TestTempDir temp;
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(::inotify_add_watch(inotify, temp.path().c_str(), IN_CREATE), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(WriteFileAtomic(temp.Path("conf.ovpn"), "profile"), "");
  }
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[64 * 1024];
  const ssize_t n = ::read(inotify, buffer, sizeof(buffer));
  ::close(inotify);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len > 0) names.emplace_back(event->name);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ASSERT_EQ(names.size(), 20u);

  // A relative path means the working directory, as for the service.
  for (const std::string& name : names) temp.WriteFile(name, "secret");
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  LeftoverRemoval removal = RemoveLeftoverTemporaries("conf.ovpn");
  fs::current_path(before);
  EXPECT_EQ(removal.removed, 20);
  for (const std::string& name : names) {
    EXPECT_FALSE(fs::exists(temp.Path(name))) << name;
  }
  EXPECT_EQ(ReadTestFile(temp.Path("conf.ovpn")), "profile");
}

TEST(RemoveLeftoverTemporariesTest, AMissingDirectoryIsAnError) {
  TestTempDir temp;
  LeftoverRemoval removal =
      RemoveLeftoverTemporaries(temp.Path("absent/conf.ovpn"));
  EXPECT_EQ(removal.removed, 0);
  EXPECT_EQ(removal.error,
            "open " + temp.Path("absent") + ": no such file or directory");
}

}  // namespace
}  // namespace kavo::platform
