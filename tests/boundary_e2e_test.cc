// The local boundary as the service binary meets it at start-up and in its
// logs: which working and store directories it accepts, what it removes,
// what it warns about, and that no outside text forges a log line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/support/fake_api.h"
#include "tests/support/harness.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FakeAPI;
using ::kavo::testing::FreePort;
using ::kavo::testing::Lines;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::optional<std::string>>;

constexpr uid_t kOtherUid = 4242;

Env FullEnv(const std::string& dir, int port, int api_port) {
  return {{"OVPN_PATH", dir + "/tunnel"},
          {"CONF_PATH", dir + "/conf.ovpn"},
          {"PORT", std::to_string(port)},
          {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
          {"API_RPC_SERVER", "127.0.0.1"},
          {"API_RPC_PORT", std::to_string(api_port)},
          {"API_RPC_TLS", std::nullopt}};
}

// The messages of the plain log lines of `text`, without their time; other
// lines (structured records) as they are, marked "<raw> ".
std::vector<std::string> Messages(const std::string& text) {
  static const std::regex kPlain(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, kPlain) ? m[1].str()
                                                    : "<raw> " + line);
  }
  return out;
}

gid_t GroupOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

// What the Windows build does with a case's directory. It judges a
// directory by its access list alone, which Wine derives from the mode bits:
// the other-write bit gives an entry for Everyone, the group's bits one for
// the group.
enum class OnWindows {
  kRefusedAsWritableByEveryone,
  kStartsWithoutAWord,  // no warning about a group: not a broad account
  kMeansNothing,        // the owner of a directory, which it does not judge
};

// The line of the Windows build refusing `what` (e.g. "working directory")
// at `path`, whose access list lets Everyone write, as Wine names the path.
std::string WindowsRefusal(const std::string& what, const std::string& path) {
  const std::string shown = ::kavo::testing::WinePath(path);
  return "main() Cannot use the " + what + " " + shown +
         ": its access list lets Everyone write to it - icacls \"" + shown +
         "\" /remove:g *S-1-1-0, or start the service in a directory of its "
         "own account";
}

// Whoever can write the working directory or db/ can plant or swap the
// store and the profile that the tunnel program reads; a group that can
// write it is worth a warning.
TEST(BoundaryE2ETest, WorkingAndStoreDirectoriesOfOthersAreRefused) {
  struct Case {
    const char* name;
    bool needs_root;  // gives a directory to another account
    // Prepares the working directory `dir` (resolved) and returns the line
    // the service must write.
    std::function<std::string(const std::string& dir)> prepare;
    bool starts;
    OnWindows on_windows;
    const char* what;  // the directory, as the Windows build's line names it
    const char* sub;   // its path below the working directory
  };
  const std::string self = std::to_string(::geteuid());
  // A root service trusts only what root alone can write: a group that can
  // write is refused, not warned about, and the owner must be root.
  const bool root = ::geteuid() == 0;
  auto group_writable = [root](const char* what, const std::string& path) {
    const std::string group = std::to_string(GroupOf(path));
    if (root) {
      return std::string("main() Cannot use the ") + what + " " + path +
             ": group " + group + " can write to it (mode 0770) - chmod g-w " +
             path;
    }
    return std::string("main() Warning about the ") + what + " " + path +
           ": group " + group + " can write to it (mode 0770) - chmod g-w " +
           path + " unless every member of that group may change the "
           "service's files";
  };
  auto everyone = [root](const char* what, const std::string& path,
                         const char* mode) {
    return std::string("main() Cannot use the ") + what + " " + path +
           ": every account can write to it (mode " + mode + ") - chmod " +
           (root ? "go-w " : "o-w ") + path;
  };
  auto another_account = [root, &self](const char* what,
                                       const std::string& path) {
    if (root) {
      return std::string("main() Cannot use the ") + what + " " + path +
             ": it belongs to uid 4242, not to root - chown 0 " + path;
    }
    return std::string("main() Cannot use the ") + what + " " + path +
           ": it belongs to uid 4242, not to this account (uid " + self +
           ") or root - chown " + self + " " + path +
           ", or start the service in a directory of its own account";
  };
  const Case kCases[] = {
      {"working directory writable by its group", false,
       [&](const std::string& dir) {
         ::chmod(dir.c_str(), 0770);
         return group_writable("working directory", dir);
       },
       !root, OnWindows::kStartsWithoutAWord, "working directory", ""},
      {"working directory writable by everyone", false,
       [&](const std::string& dir) {
         ::chmod(dir.c_str(), 0777);
         return everyone("working directory", dir, "0777");
       },
       false, OnWindows::kRefusedAsWritableByEveryone, "working directory", ""},
      {"working directory of another account", true,
       [&](const std::string& dir) {
         EXPECT_EQ(::chown(dir.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
         return another_account("working directory", dir);
       },
       false, OnWindows::kMeansNothing, "working directory", ""},
      {"store directory writable by everyone", false,
       [&](const std::string& dir) {
         const std::string db = dir + "/db";
         ::mkdir(db.c_str(), 0700);
         ::chmod(db.c_str(), 01777);
         return everyone("store directory", db, "1777");
       },
       false, OnWindows::kRefusedAsWritableByEveryone, "store directory",
       "/db"},
      {"store directory of another account", true,
       [&](const std::string& dir) {
         const std::string db = dir + "/db";
         ::mkdir(db.c_str(), 0700);
         EXPECT_EQ(::chown(db.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
         return another_account("store directory", db);
       },
       false, OnWindows::kMeansNothing, "store directory", "/db"},
      {"store directory writable by its group", false,
       [&](const std::string& dir) {
         const std::string db = dir + "/db";
         ::mkdir(db.c_str(), 0700);
         ::chmod(db.c_str(), 0770);
         return group_writable("store directory", db);
       },
       !root, OnWindows::kStartsWithoutAWord, "store directory", "/db"},
  };
  const bool windows = ::kavo::testing::UnderWine();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "not root: cannot give a directory away";
      continue;
    }
    if (windows && c.on_windows == OnWindows::kMeansNothing) {
      GTEST_LOG_(INFO) << "not for the Windows build: it judges a directory "
                          "by its access list, not by its owner";
      continue;
    }
    TempDir temp;
    // The service names its directory as the system resolves it.
    const std::string dir = fs::canonical(temp.path()).string();
    std::string line = c.prepare(dir);
    bool starts = c.starts;
    if (windows) {
      starts = c.on_windows == OnWindows::kStartsWithoutAWord;
      line = starts ? "" : WindowsRefusal(c.what, dir + c.sub);
    }
    const int port = FreePort();
    auto service = ServiceProcess::Spawn(dir, FullEnv(dir, port, FreePort()));
    ASSERT_NE(service, nullptr);
    if (starts && windows) {
      ASSERT_TRUE(service->WaitReady()) << service->Log();
      EXPECT_EQ(service->CountInLog("Warning about"), 0) << service->Log();
    } else if (starts) {
      ASSERT_TRUE(service->WaitReady()) << service->Log();
      EXPECT_EQ(service->CountInLog(line), 1) << service->Log();
    } else {
      EXPECT_EQ(service->WaitExit(), 1);
      // The refusal is the last line, and nothing of the store was made.
      EXPECT_EQ(Messages(service->Log()).back(), line) << service->Log();
      EXPECT_FALSE(fs::exists(dir + "/db/data.mdb"));
    }
    // Back to this account's, so that the directory can be removed.
    ::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1));
    ::chmod(dir.c_str(), 0700);
  }
}

TEST(BoundaryE2ETest, LeftoverProfileTemporariesAreRemovedAtStart) {
  // The names the profile's writer gives its temporary files: six letters
  // or digits on POSIX, "<process id>.<counter>" on Windows. The other
  // system's form is just another name.
  const bool windows = ::kavo::testing::UnderWine();
  const std::string temporary =
      windows ? "conf.ovpn.tmp.4242.7" : "conf.ovpn.tmp.Ab12Cd";
  const std::string link_name =
      windows ? "conf.ovpn.tmp.4242.8" : "conf.ovpn.tmp.Zz99zz";
  const std::string other_form =
      windows ? "conf.ovpn.tmp.Ab12Cd" : "conf.ovpn.tmp.4242.7";
  TempDir temp;
  TempDir elsewhere;
  const std::string target = elsewhere / "target";
  ::kavo::testing::WriteFile(target, "not ours", 0600);
  ::kavo::testing::WriteFile(temp / temporary, "remote x\n", 0600);
  ::kavo::testing::WriteFile(temp / "conf.ovpn", "remote y\n", 0600);
  ::kavo::testing::WriteFile(temp / "conf.ovpn.tmp.notes", "mine", 0600);
  ::kavo::testing::WriteFile(temp / other_form, "other", 0600);
  // Wine shows a Windows program a POSIX symbolic link as the file it
  // points at, not as a link (and deletes that file through it), so the
  // Windows build cannot see it as one there; real Windows marks a link as
  // a reparse point, which the service leaves alone.
  if (!windows) {
    ASSERT_EQ(::symlink(target.c_str(), (temp / link_name).c_str()), 0);
  } else {
    GTEST_LOG_(INFO) << "not under Wine: a link named like a temporary file "
                        "(Wine shows no POSIX link as a link)";
  }

  const int port = FreePort();
  auto service = ServiceProcess::Spawn(temp.path(),
                                       FullEnv(temp.path(), port, FreePort()));
  ASSERT_TRUE(service->WaitReady()) << service->Log();
  EXPECT_FALSE(fs::exists(temp / temporary));
  EXPECT_THAT(Messages(service->Log()),
              Contains("main() removed 1 leftover temporary profile file(s)"));
  // Only the writer's temporaries go; a link named like one stays, and what
  // it points at is untouched.
  EXPECT_EQ(::kavo::testing::ReadFile(temp / "conf.ovpn"), "remote y\n");
  EXPECT_EQ(::kavo::testing::ReadFile(temp / "conf.ovpn.tmp.notes"), "mine");
  EXPECT_EQ(::kavo::testing::ReadFile(temp / other_form), "other");
  if (!windows) {
    EXPECT_TRUE(fs::is_symlink(temp / link_name));
  }
  EXPECT_EQ(::kavo::testing::ReadFile(target), "not ours");
}

// The tunnel program reads CONF_PATH, the profile policy checks conf.ovpn in
// the working directory: a CONF_PATH that names any other file would hand
// the tunnel program a profile nobody checked, so the service does not
// start with one.
TEST(BoundaryE2ETest, AConfPathElsewhereEndsTheStart) {
  TempDir temp;
  TempDir other;
  const fs::path link = fs::path(other.path()) / "link";
  fs::create_directory_symlink(temp.path(), link);
  fs::create_directory(fs::path(temp.path()) / "sub");
  // Full paths as the service's system writes them.
  const bool windows = ::kavo::testing::UnderWine();
  const auto full = [windows](const std::string& path) {
    return windows ? ::kavo::testing::WinePath(path) : path;
  };
  struct Case {
    std::string conf_path;
    bool starts;
    bool through_link = false;
  };
  const Case kCases[] = {
      {full(temp / "conf.ovpn"), true},
      {"conf.ovpn", true},
      {"./conf.ovpn", true},
      {full(temp / "sub/../conf.ovpn"), true},
      {full((link / "conf.ovpn").string()), true, true},
      {full(temp / "other.ovpn"), false},
      {full(other / "conf.ovpn"), false},
      {"sub/conf.ovpn", false},
      {full(temp.path()), false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.conf_path);
    // The same file through a link. Under Wine a POSIX link is no link to a
    // Windows program, which then knows the file by its identity alone: the
    // file must exist.
    if (c.through_link && windows) {
      ::kavo::testing::WriteFile(temp / "conf.ovpn", "client\n", 0600);
    }
    Env env = FullEnv(temp.path(), FreePort(), FreePort());
    env["CONF_PATH"] = c.conf_path;
    auto service = ServiceProcess::Spawn(temp.path(), env);
    ASSERT_NE(service, nullptr);
    if (c.starts) {
      ASSERT_TRUE(service->WaitReady()) << service->Log();
      EXPECT_EQ(service->CountInLog("CONF_PATH"), 0) << service->Log();
    } else {
      EXPECT_EQ(service->WaitExit(), 1) << service->Log();
      const std::string line =
          "main() Cannot use CONF_PATH \"" + c.conf_path +
          "\": it is not conf.ovpn in the working directory, the profile "
          "that the service writes and checks - set CONF_PATH to " +
          full(temp / "conf.ovpn");
      EXPECT_THAT(Messages(service->Log()), Contains(line));
      EXPECT_EQ(Messages(service->Log()).back(), line) << "the last line";
      EXPECT_FALSE(fs::exists(temp / "db")) << "the store is never opened";
    }
    service.reset();
    fs::remove(temp / "service.log");
    fs::remove(temp / "conf.ovpn");
    fs::remove_all(temp / "db");
  }
}

// A user name or a remote refusal with line breaks and terminal controls
// gives one line each, with the controls escaped; so does a structured
// record about a port with them.
TEST(BoundaryE2ETest, OutsideTextCannotForgeLogLines) {
  FakeAPI api;
  api.Start();
  api.On<::pb::LoginReq, ::pb::LoginResponse>(
      "Login", [](const ::pb::LoginReq&, ::pb::LoginResponse* r) {
        r->set_success(false);
        // U+0085 is a line break to many readers; the API's text keeps it.
        r->add_errors(
            "refused\xc2\x85"
            "2026/01/01 00:00:00 FORGED-2");
        return grpc::Status::OK;
      });
  TempDir temp;
  const int port = FreePort();
  auto service = ServiceProcess::Spawn(temp.path(),
                                       FullEnv(temp.path(), port, api.port()));
  ASSERT_TRUE(service->WaitReady()) << service->Log();

  pb_kavo_sock::LoginReq req;
  req.set_username(
      "ada\n2026/01/01 00:00:00 RPC Service started on 1 FORGED-1\x1b[2J\r");
  req.set_password("pw");
  pb_kavo_sock::StandardResponse res;
  ASSERT_TRUE(service->Stub(std::to_string(port))
                  ->Login(Deadline().get(), req, &res)
                  .ok());
  EXPECT_FALSE(res.success());
  ASSERT_TRUE(service->WaitForLog("FORGED-2"));

  const std::vector<std::string> messages = Messages(service->Log());
  EXPECT_THAT(messages,
              Contains("Username: ada\\n2026/01/01 00:00:00 RPC Service "
                       "started on 1 FORGED-1\\x1b[2J\\r "));
  EXPECT_THAT(messages, Contains("svc::Login() - Error from API RPC - "
                                 "refused\\u00852026/01/01 00:00:00 "
                                 "FORGED-2"));
  for (const std::string& m : messages) {
    EXPECT_THAT(m, Not(HasSubstr("<raw>")));
  }
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("RPC Service started on");
                          }),
            1);
  EXPECT_THAT(service->Log(), Not(HasSubstr("\x1b")));
  EXPECT_THAT(service->Log(), Not(HasSubstr("\r")));
  EXPECT_THAT(service->Log(), Not(HasSubstr("\xc2\x85")));

  // The structured log: a port that cannot be used gives one record.
  TempDir second;
  Env env = FullEnv(second.path(), port, api.port());
  env["PORT"] = "1\n{\"level\":\"forged\"}\x1b[2J";
  auto refused = ServiceProcess::Spawn(second.path(), env);
  EXPECT_EQ(refused->WaitExit(), 1);
  const std::vector<std::string> lines = Lines(refused->Log());
  ASSERT_FALSE(lines.empty());
  const nlohmann::json record = nlohmann::json::parse(lines.back());
  EXPECT_EQ(record["msg"], "Cannot start gRPC server on port " + *env["PORT"]);
  EXPECT_THAT(lines.back(), HasSubstr(R"(\n{\"level\":\"forged\"}\u001b[2J)"));
  EXPECT_THAT(refused->Log(), Not(HasSubstr("\x1b")));
  EXPECT_EQ(refused->CountInLog("forged"), 2)
      << "in the record's msg and error, on its one line: " << refused->Log();
  EXPECT_THAT(Messages(refused->Log()),
              Not(Contains(::testing::StartsWith("{\"level\":\"forged\""))));
}

}  // namespace
}  // namespace kavo
