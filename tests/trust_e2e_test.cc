// What a root service refuses at start because an account other than root
// could change it: a working directory its group may write, a tunnel program
// or CA file that another account can replace. A service of an ordinary
// account keeps today's rule (its group only earns a warning). Other
// accounts are played through setpriv, so these tests need root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/harness.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using ::kavo::testing::FreePort;
using ::kavo::testing::Lines;
using ::kavo::testing::ServiceEnv;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

constexpr uid_t kOtherUid = 4242;

std::string Setpriv() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/setpriv";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

#define SKIP_UNLESS_ROOT_ON_POSIX()                                         \
  do {                                                                      \
    KAVO_SKIP_FOR_WINDOWS(                                                  \
        "the Windows rule is judged from access lists, "                    \
        "which Wine does not keep; platform_test covers "                   \
        "it");                                                              \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rule is root's"; \
  } while (false)

// The message of the last plain log line of `log`, without its time.
std::string LastMessage(const std::string& log) {
  static const std::regex kPlain(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  const std::vector<std::string> lines = Lines(log);
  if (lines.empty()) return "";
  std::smatch m;
  return std::regex_match(lines.back(), m, kPlain) ? m[1].str() : lines.back();
}

gid_t GroupOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

// A group-writable working directory or db/: refused for root's service,
// whose group's members are exactly the accounts it must not trust; a
// warning, as before, for a service of an ordinary account, which those
// members could reach anyway.
TEST(TrustE2ETest, AGroupThatCanWriteIsRefusedOnlyForRoot) {
  SKIP_UNLESS_ROOT_ON_POSIX();
  struct Case {
    const char* name;
    const char* sub;  // "" for the working directory, "/db" for the store
    bool as_root;
  };
  const Case kCases[] = {
      {"working directory, root's service", "", true},
      {"store directory, root's service", "/db", true},
      {"working directory, an ordinary account's service", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.as_root && Setpriv().empty()) {
      GTEST_LOG_(INFO) << "needs setpriv (util-linux) to run the service as "
                          "another account";
      continue;
    }
    TempDir temp;
    const std::string dir = fs::canonical(temp.path()).string();
    const std::string target = dir + c.sub;
    if (*c.sub != '\0') {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    }
    const uid_t owner = c.as_root ? 0 : kOtherUid;
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
    ASSERT_EQ(::chown(target.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0770), 0);
    const std::string what =
        *c.sub == '\0' ? "working directory" : "store directory";
    const std::string group = std::to_string(GroupOf(target));

    Env env = ServiceEnv(temp, FreePort());
    std::unique_ptr<ServiceProcess> service;
    if (c.as_root) {
      service = ServiceProcess::Spawn(dir, env);
    } else {
      const std::string id = std::to_string(kOtherUid);
      service = ServiceProcess::SpawnWithPrefix(
          dir, env,
          {Setpriv(), "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    ASSERT_NE(service, nullptr);
    if (c.as_root) {
      EXPECT_EQ(service->WaitExit(), 1) << service->Log();
      EXPECT_EQ(LastMessage(service->Log()),
                "main() Cannot use the " + what + " " + target + ": group " +
                    group + " can write to it (mode 0770) - chmod g-w " +
                    target)
          << service->Log();
      EXPECT_FALSE(fs::exists(dir + "/db/data.mdb"));
    } else {
      ASSERT_TRUE(service->WaitReady()) << service->Log();
      EXPECT_EQ(
          service->CountInLog(
              "main() Warning about the " + what + " " + target + ": group " +
              group + " can write to it (mode 0770) - chmod g-w " + target +
              " unless every member of that group may change the "
              "service's files"),
          1)
          << service->Log();
    }
    service.reset();
    ::chown(dir.c_str(), 0, 0);
  }
}

// Root's service runs the tunnel program and believes the CA file: another
// account that can replace either (or a directory above it) would decide
// what runs as root or whom the service trusts.
TEST(TrustE2ETest, FilesAnotherAccountCanReplaceAreRefused) {
  SKIP_UNLESS_ROOT_ON_POSIX();
  struct Case {
    const char* name;
    // Prepares the case with the working directory `work` and the other
    // directory `other` (both resolved, root's, 0700), changes `env`, and
    // returns the refusal line; "" when the service must start.
    std::function<std::string(const std::string& work, const std::string& other,
                              Env* env)>
        prepare;
  };
  const std::string other_uid = std::to_string(kOtherUid);
  const Case kCases[] = {
      {"tunnel program in a directory another account owns",
       [&](const std::string&, const std::string& other, Env* env) {
         const std::string tunnel =
             ::kavo::testing::WriteTunnelScript(other, "honour");
         EXPECT_EQ(::chown(other.c_str(), kOtherUid, kOtherUid), 0);
         EXPECT_EQ(::chmod(other.c_str(), 0755), 0);
         (*env)["OVPN_PATH"] = tunnel;
         return "main() Cannot use the tunnel program " + tunnel +
                ": the directory " + other + " above it belongs to uid " +
                other_uid + ", not to root - chown 0 " + other;
       }},
      {"tunnel program found through PATH after a directory another "
       "account owns",
       [&](const std::string& work, const std::string& other, Env* env) {
         const std::string bin = work + "/bin";
         EXPECT_EQ(::mkdir(bin.c_str(), 0755), 0);
         ::kavo::testing::WriteFile(bin + "/kavo-tunnel", "#!/bin/sh\n", 0755);
         EXPECT_EQ(::chown(other.c_str(), kOtherUid, kOtherUid), 0);
         (*env)["OVPN_PATH"] = "kavo-tunnel";
         (*env)["PATH"] = other + ":" + bin + ":/usr/bin:/bin";
         return "main() Cannot use the tunnel program " + other +
                "/kavo-tunnel (searched in PATH before " + bin +
                "/kavo-tunnel): the directory " + other +
                " above it belongs to uid " + other_uid +
                ", not to root - chown 0 " + other;
       }},
      {"CA file that another account owns",
       [&](const std::string& work, const std::string&, Env* env) {
         const std::string ca = work + "/ca.pem";
         ::kavo::testing::WriteFile(ca, "not read\n", 0444);
         EXPECT_EQ(::chown(ca.c_str(), kOtherUid, kOtherUid), 0);
         (*env)["API_RPC_TLS"] = ca;
         return "main() Cannot use the API's CA file " + ca +
                ": it belongs to uid " + other_uid +
                ", not to root - chown 0 " + ca;
       }},
      {"CA file that another account's group can write",
       [&](const std::string& work, const std::string&, Env* env) {
         const std::string ca = work + "/ca.pem";
         ::kavo::testing::WriteFile(ca, "not read\n", 0644);
         EXPECT_EQ(::chown(ca.c_str(), 0, kOtherUid), 0);
         EXPECT_EQ(::chmod(ca.c_str(), 0664), 0);
         (*env)["API_RPC_TLS"] = ca;
         return "main() Cannot use the API's CA file " + ca + ": group " +
                other_uid + " can write to it (mode 0664) - chmod g-w " + ca;
       }},
      {"a store file of another account",
       [&](const std::string& work, const std::string&, Env*) {
         const std::string db = work + "/db";
         EXPECT_EQ(::mkdir(db.c_str(), 0700), 0);
         ::kavo::testing::WriteFile(db + "/lock.mdb", "", 0600);
         EXPECT_EQ(::chown((db + "/lock.mdb").c_str(), kOtherUid, kOtherUid),
                   0);
         return "main() Cannot use the store file " + db +
                "/lock.mdb: it belongs to uid " + other_uid +
                ", not to root - chown 0 " + db + "/lock.mdb";
       }},
      // The control: root's files in root's directories start as before.
      {"everything root's",
       [&](const std::string&, const std::string& other, Env* env) {
         (*env)["OVPN_PATH"] =
             ::kavo::testing::WriteTunnelScript(other, "honour");
         return std::string();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir work_dir;
    TempDir other_dir;
    const std::string work = fs::canonical(work_dir.path()).string();
    const std::string other = fs::canonical(other_dir.path()).string();
    Env env = ServiceEnv(work_dir, FreePort());
    const std::string line = c.prepare(work, other, &env);
    auto service = ServiceProcess::Spawn(work, env);
    ASSERT_NE(service, nullptr);
    if (line.empty()) {
      EXPECT_TRUE(service->WaitReady()) << service->Log();
    } else {
      EXPECT_EQ(service->WaitExit(), 1) << service->Log();
      // The refusal is the last line, and the store was not opened.
      EXPECT_EQ(LastMessage(service->Log()), line) << service->Log();
      EXPECT_FALSE(fs::exists(work + "/db/data.mdb"));
    }
    service.reset();
    ::chown(other.c_str(), 0, 0);
  }
}

}  // namespace
}  // namespace kavo
