// A store the service cannot open ends it with "Cannot create db", and the
// line before says why and where.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/harness.h"
#include "tests/support/read_only.h"

namespace kavo {
namespace {

using ::kavo::testing::FreePort;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

std::map<std::string, std::optional<std::string>> Env(const TempDir& dir) {
  return {{"OVPN_PATH", dir / "tunnel"},
          {"CONF_PATH", dir / "conf.ovpn"},
          {"PORT", std::to_string(FreePort())},
          {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
          {"API_RPC_SERVER", "127.0.0.1"},
          {"API_RPC_PORT", std::to_string(FreePort())},
          {"API_RPC_TLS", std::nullopt}};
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

TEST(StoreE2ETest, AHeldStoreIsNamedAsTheReason) {
  TempDir dir;
  auto first = ServiceProcess::Spawn(dir.path(), Env(dir));
  ASSERT_TRUE(first->WaitReady()) << first->Log();
  size_t seen = first->Log().size();

  auto second = ServiceProcess::Spawn(dir.path(), Env(dir));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->WaitExit(), 1);
  auto [reason, fatal] = LastTwoLines(second->Log().substr(seen));
  EXPECT_THAT(fatal, EndsWith(" Cannot create db"));
  EXPECT_THAT(reason,
              EndsWith(" store directory ./db is in use by another process"));
}

TEST(StoreE2ETest, AStoreThatCannotBeWrittenIsNamedAsTheReason) {
  {
    SCOPED_TRACE("db is a file");
    TempDir dir;
    ::kavo::testing::WriteFile(dir / "db", "not a store");
    auto service = ServiceProcess::Spawn(dir.path(), Env(dir));
    EXPECT_EQ(service->WaitExit(), 1);
    auto [reason, fatal] = LastTwoLines(service->Log());
    EXPECT_THAT(fatal, EndsWith(" Cannot create db"));
    // The reason's own text is the system's; Wine's differs from Windows'.
    if (::kavo::testing::UnderWine()) {
      EXPECT_THAT(reason, HasSubstr(" cannot open store directory ./db: "));
    } else {
      EXPECT_THAT(reason, EndsWith(" cannot open store directory ./db: Not a "
                                   "directory"));
    }
  }
  {
    SCOPED_TRACE("read-only db/");
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
    ::kavo::testing::ReadOnly read_only(dir / "db");
    if (!read_only.ok()) GTEST_SKIP() << "cannot make db/ read-only";
    auto service = ServiceProcess::Spawn(dir.path(), Env(dir));
    EXPECT_EQ(service->WaitExit(), 1);
    auto [reason, fatal] = LastTwoLines(service->Log());
    EXPECT_THAT(fatal, EndsWith(" Cannot create db"));
    if (::kavo::testing::UnderWine()) {
      // The Windows store takes its lock file in db/ first.
      EXPECT_THAT(reason, HasSubstr(" cannot open store directory ./db: "));
    } else {
      EXPECT_THAT(reason,
                  EndsWith(std::string(" cannot create ./db/data.mdb: ") +
                           strerror(read_only.error())));
    }
    EXPECT_THAT(service->Log(), Not(HasSubstr("RPC Service started")));
  }
}

}  // namespace
}  // namespace kavo
