// Where the service keeps its files (db/ and its files, conf.ovpn) it follows
// no link: a link planted there is refused with a line that names it, and
// what the link points at is left as it was. What the service creates there
// belongs to it alone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::FreePort;
using ::kavo::testing::ReadFile;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::kavo::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRefusal[] =
    ": it is a symbolic link - remove it; the service follows no link where "
    "it keeps its files";

// Wine shows a Linux symbolic link to a Windows program as the file it
// points at, not as a reparse point, so the Windows build cannot see one
// that is planted from here.
#define SKIP_UNDER_WINE_FOR_LINKS()                                        \
  KAVO_SKIP_UNDER_WINE(                                                    \
      "Wine shows a Linux symbolic link as its target, not as a reparse " \
      "point")

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {"<missing>", 0};
  return {ReadFile(path).value_or("<unreadable>"), st.st_mode & 07777};
}

// The last two lines of `log`: the reason and the fatal line.
std::pair<std::string, std::string> LastTwoLines(const std::string& log) {
  size_t end = log.size();
  if (end > 0 && log[end - 1] == '\n') --end;
  size_t last = log.rfind('\n', end - 1);
  if (last == std::string::npos) return {"", log.substr(0, end)};
  size_t before = log.rfind('\n', last - 1);
  before = before == std::string::npos ? 0 : before + 1;
  return {log.substr(before, last - before),
          log.substr(last + 1, end - last - 1)};
}

TEST(LinksE2ETest, ALinkPlantedAsTheStoreDataFileStopsTheStart) {
  SKIP_UNDER_WINE_FOR_LINKS();
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere / "victim";
  WriteFile(target, "known bytes of a file the service must not touch", 0640);
  const FileState before = StateOf(target);
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  fs::create_symlink(target, dir / "db/data.mdb");

  auto service =
      ServiceProcess::Spawn(dir.path(), testing::ServiceEnv(dir, FreePort()));
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->WaitExit(), 1);
  auto [reason, fatal] = LastTwoLines(service->Log());
  EXPECT_THAT(fatal, EndsWith(" Cannot create db"));
  EXPECT_THAT(reason,
              EndsWith(std::string(" cannot open ./db/data.mdb") + kRefusal));
  EXPECT_EQ(StateOf(target), before);
  EXPECT_TRUE(fs::is_symlink(dir / "db/data.mdb"));
  EXPECT_THAT(service->Log(), Not(HasSubstr("RPC Service started")));
}

// The profile is checked where it is written, at the Connect: a link can be
// planted there at any time while the service runs, and a check at start
// would not see that one. The Connect fails as a failed write fails it.
TEST(LinksE2ETest, ALinkPlantedAsTheProfileFailsTheConnect) {
  SKIP_UNDER_WINE_FOR_LINKS();
  FakeAPI api;
  api.Start();
  api.SetProfile("client\ndev tun\nremote vpn.example.net 1194\n");
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere / "victim";
  WriteFile(target, "known bytes of a file the service must not touch", 0640);
  const FileState before = StateOf(target);

  const std::string port = std::to_string(FreePort());
  auto env = testing::ServiceEnv(dir, std::stoi(port));
  env["API_RPC_PORT"] = std::to_string(api.port());
  env["OVPN_PATH"] = testing::WriteTunnelScript(dir.path(), "honour");
  auto service = ServiceProcess::Spawn(dir.path(), env);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitReady()) << service->Log();
  // Planted after the start, as a program of the user's could.
  fs::create_symlink(target, dir / "conf.ovpn");

  auto stub = service->Stub(port);
  pb_kavo_sock::StandardResponse res;
  ASSERT_TRUE(
      stub->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res).ok());
  const std::string line = std::string("open conf.ovpn") + kRefusal;
  EXPECT_FALSE(res.success());
  EXPECT_EQ(res.msg(), "Connection failed to establish");
  EXPECT_THAT(res.errors(), ElementsAre(line));
  EXPECT_TRUE(service->WaitForLog(line, 5s)) << service->Log();
  EXPECT_EQ(StateOf(target), before);
  EXPECT_TRUE(fs::is_symlink(dir / "conf.ovpn"));
  EXPECT_FALSE(fs::exists(dir / "tunnel-args")) << "no tunnel program ran";
  EXPECT_THAT(service->Log(), Not(HasSubstr("vpn.example.net")));

  // Once the link is gone, the next Connect writes the profile.
  fs::remove(dir / "conf.ovpn");
  ASSERT_TRUE(
      stub->Connect(Deadline().get(), pb_kavo_sock::EmptyReq(), &res).ok());
  EXPECT_TRUE(res.success()) << res.msg();
  EXPECT_FALSE(fs::is_symlink(dir / "conf.ovpn"));
  EXPECT_EQ(StateOf(target), before);
  // The stand-in outlives a killed service by design: end it here.
  std::optional<std::string> pid;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return (pid = ReadFile(dir / "tunnel-pid")).has_value() &&
                   !pid->empty() && pid->back() == '\n'; },
      10s));
  if (pid.has_value() && !pid->empty()) ::kill(std::stoi(*pid), SIGKILL);
}

// Root is what "elevated" means on POSIX: what the service creates belongs
// to root, and nobody else may even read it.
TEST(LinksE2ETest, ARootServiceCreatesARootOnlyStore) {
  KAVO_SKIP_FOR_WINDOWS("modes and owners of Linux files");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string port = std::to_string(FreePort());
  auto service =
      ServiceProcess::Spawn(dir.path(), testing::ServiceEnv(dir, std::stoi(port)));
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitReady()) << service->Log();
  struct Expected {
    std::string path;
    mode_t type;
    mode_t mode;
  };
  for (const Expected& e : {Expected{dir / "db", S_IFDIR, 0700},
                            Expected{dir / "db/data.mdb", S_IFREG, 0600},
                            Expected{dir / "db/lock.mdb", S_IFREG, 0600}}) {
    SCOPED_TRACE(e.path);
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, e.type);
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    EXPECT_EQ(st.st_uid, 0u);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "db")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("data.mdb", "lock.mdb"));
}

}  // namespace
}  // namespace kavo
