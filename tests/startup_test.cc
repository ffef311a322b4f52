// Start-up of the service binary as the UI's launcher meets it: the six
// variables, the port, the store, and where the local server listens.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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
#include "tests/support/harness.h"

namespace kavo {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::FreePort;
using ::kavo::testing::ServiceEnv;
using ::kavo::testing::Lines;
using ::kavo::testing::ServiceProcess;
using ::kavo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kVariables[] = {"OVPN_PATH",      "CONF_PATH",
                                      "PORT",           "KAVO_GUI_CLIENT_ADDR",
                                      "API_RPC_SERVER", "API_RPC_PORT"};

// A complete set of variables for a service in `dir` on `port`. Nothing
// listens on the remote API's port: start-up does not wait for it.
// A plain log line: local date and time, then the message.
const std::regex& PlainLine() {
  static const std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  return re;
}

// The messages of the plain log lines of `text`, without their time.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, PlainLine()) ? m[1].str()
                                                         : "<raw> " + line);
  }
  return out;
}

// A listening socket on 127.0.0.1:`port`, or -1.
int HoldPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool AnswersCalls(const ServiceProcess& service, const std::string& port) {
  pb_kavo_sock::ConnectionDetailsResponse res;
  grpc::Status st = service.Stub(port)->GetConnectionDetails(
      Deadline(10s).get(), pb_kavo_sock::EmptyReq(), &res);
  return st.ok() && res.data_free_allowance().total() == 10000;
}

// Whether a TCP connection to `address`:`port` is accepted.
bool Accepts(const sockaddr_storage& address, socklen_t length) {
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

struct LocalAddress {
  std::string text;
  sockaddr_storage address;
  socklen_t length;
};

LocalAddress MakeAddress(int family, const std::string& text, int port) {
  LocalAddress a{text, {}, 0};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

// Local addresses other than 127.0.0.1 on which `port` could be reached:
// another loopback address, the IPv6 loopback, and every address of the
// machine's other interfaces.
std::vector<LocalAddress> OtherLocalAddresses(int port) {
  std::vector<LocalAddress> out = {MakeAddress(AF_INET, "127.0.0.2", port)};
  if (int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
    ::close(fd);
    out.push_back(MakeAddress(AF_INET6, "::1", port));
  }
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET,
                &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                text, sizeof(text));
    if (std::string(text).rfind("127.", 0) == 0) continue;
    out.push_back(MakeAddress(AF_INET, text, port));
  }
  ::freeifaddrs(all);
  return out;
}

TEST(StartupTest, AMissingVariableEndsTheServiceWithItsOwnLine) {
  struct Case {
    std::vector<std::string> unset;
    const char* reported;
  };
  std::vector<Case> cases = {
      {{"OVPN_PATH", "CONF_PATH", "PORT", "KAVO_GUI_CLIENT_ADDR",
        "API_RPC_SERVER", "API_RPC_PORT"},
       "OVPN_PATH"},
      // Only the first missing variable is reported.
      {{"CONF_PATH", "API_RPC_PORT"}, "CONF_PATH"},
  };
  for (const char* name : kVariables) cases.push_back({{name}, name});

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.unset));
    TempDir dir;
    Env env = ServiceEnv(dir, FreePort());
    for (const std::string& name : c.unset) env[name] = std::nullopt;
    auto service = ServiceProcess::Spawn(dir.path(), env);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->WaitExit(), 1);
    std::string expected =
        std::string("Env ") + c.reported + " needs to be specified";
    EXPECT_THAT(Messages(service->Log()), ::testing::ElementsAre(expected))
        << service->Log();
    EXPECT_FALSE(std::filesystem::exists(dir / "db"))
        << "nothing after the configuration runs";
  }
}

TEST(StartupTest, EmptyValuesPassAndAnEmptyGuiAddressChangesNothing) {
  // Starts a service with `gui_addr`, makes the same calls, and returns the
  // messages of its log with the port made neutral.
  auto run = [](const std::string& gui_addr) -> std::vector<std::string> {
    TempDir dir;
    int port = FreePort();
    Env env = ServiceEnv(dir, port);
    env["OVPN_PATH"] = "";
    env["KAVO_GUI_CLIENT_ADDR"] = gui_addr;
    auto service = ServiceProcess::Spawn(dir.path(), env);
    EXPECT_TRUE(service->WaitReady()) << service->Log();
    EXPECT_TRUE(AnswersCalls(*service, std::to_string(port)));
    pb_kavo_sock::IsLoggedInResponse logged;
    EXPECT_TRUE(
        service->Stub(std::to_string(port))
            ->IsLoggedIn(Deadline().get(), pb_kavo_sock::EmptyReq(), &logged)
            .ok());
    EXPECT_FALSE(logged.isloggedin());
    EXPECT_FALSE(service->WaitExit(0ms).has_value()) << "still serving";
    std::vector<std::string> messages = Messages(service->Log());
    for (std::string& m : messages) {
      for (size_t at = m.find(std::to_string(port)); at != std::string::npos;
           at = m.find(std::to_string(port))) {
        m.replace(at, std::to_string(port).size(), "<port>");
      }
    }
    return messages;
  };
  std::vector<std::string> with_empty = run("");
  std::vector<std::string> with_value = run("127.0.0.1:9");
  EXPECT_THAT(with_empty, ::testing::Contains("RPC Service started on <port>"));
  EXPECT_EQ(with_empty, with_value);

  // Every value but the port and the profile's path empty: no other value
  // is examined at start-up (the remote API's target is then ":", which
  // fails only at the first call). An empty CONF_PATH names no checked
  // profile and ends the start (BoundaryE2ETest).
  TempDir dir;
  int port = FreePort();
  Env env = ServiceEnv(dir, port);
  for (const char* name : kVariables) {
    if (std::string(name) != "PORT" && std::string(name) != "CONF_PATH") {
      env[name] = "";
    }
  }
  auto service = ServiceProcess::Spawn(dir.path(), env);
  ASSERT_TRUE(service->WaitReady()) << service->Log();
  EXPECT_TRUE(AnswersCalls(*service, std::to_string(port)));
}

// The log as bytes, for a refused start, a normal one and a failed one:
// one LF ends each line and nothing else is added to it (no CR), the same
// on every system.
TEST(StartupTest, EveryLogLineEndsInOneLfAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(Env&, int port)> change;
    bool serves;
  };
  int holder = -1;
  const Case kCases[] = {
      {"a missing variable",
       [](Env& env, int) { env["OVPN_PATH"] = std::nullopt; }, false},
      {"a normal start", [](Env&, int) {}, true},
      {"its port in use",
       [&holder](Env&, int port) { holder = HoldPort(port); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int port = FreePort();
    Env env = ServiceEnv(dir, port);
    c.change(env, port);
    auto service = ServiceProcess::Spawn(dir.path(), env);
    ASSERT_NE(service, nullptr);
    if (c.serves) {
      ASSERT_TRUE(service->WaitReady()) << service->Log();
      EXPECT_TRUE(AnswersCalls(*service, std::to_string(port)));
    } else {
      EXPECT_EQ(service->WaitExit(), 1);
    }
    if (holder >= 0) ::close(holder);
    holder = -1;

    const std::string bytes = service->Log();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find('\r'), std::string::npos) << bytes;
    EXPECT_EQ(bytes.back(), '\n');
    for (const std::string& line : Lines(bytes)) {
      const bool record = !line.empty() && line.front() == '{' &&
                          line.back() == '}';
      EXPECT_TRUE(record || std::regex_match(line, PlainLine())) << line;
    }
  }
}

TEST(StartupTest, APortInUseGivesOneStructuredRecordAndExitStatusOne) {
  TempDir dir;
  int port = FreePort();
  int holder = HoldPort(port);
  ASSERT_GE(holder, 0);

  double before = std::chrono::duration<double>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A zone that the system does not know, named by TZ alone.
  Env env = ServiceEnv(dir, port);
  env["TZ"] = "KVT-05:30";
  auto service = ServiceProcess::Spawn(dir.path(), env);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->WaitExit(), 1);
  ::close(holder);

  std::string log = service->Log();
  EXPECT_THAT(log, Not(HasSubstr("RPC Service started")));
  std::vector<std::string> records;
  for (const std::string& line : Lines(log)) {
    if (!line.empty() && line[0] == '{') records.push_back(line);
  }
  ASSERT_EQ(records.size(), 1u) << log;
  const std::string& raw = records[0];
  EXPECT_EQ(Lines(log).back(), raw) << "the record is the last thing written";

  nlohmann::ordered_json record = nlohmann::ordered_json::parse(raw);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("level", "ts", "caller", "msg",
                                           "time", "error", "stacktrace"));
  EXPECT_EQ(record.value("level", ""), "error");
  EXPECT_EQ(record.value("msg", ""),
            "Cannot start gRPC server on port " + std::to_string(port));
  ASSERT_TRUE(record["ts"].is_number());
  EXPECT_LT(std::fabs(record["ts"].get<double>() - before), 600.0)
      << "seconds since 1970";
  // Plain decimal notation, never an exponent.
  std::smatch ts;
  ASSERT_TRUE(std::regex_search(raw, ts, std::regex(R"("ts":([^,]*),)")));
  EXPECT_TRUE(std::regex_match(ts[1].str(), std::regex(R"(\d+(\.\d+)?)")))
      << ts[1];
  EXPECT_TRUE(std::regex_match(record.value("caller", ""),
                               std::regex(R"(([^/]+/)?[^/:]+:\d+)")))
      << record.value("caller", "");
  // The zone as the C library names it from TZ: Wine's C runtime keeps two
  // letters of the three that glibc's and Windows' keep.
  const std::string zone = ::kavo::testing::UnderWine() ? "KV" : "KVT";
  EXPECT_TRUE(std::regex_match(
      record.value("time", ""),
      std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? \+0530 )" +
                 zone + R"( m=[+-]\d+\.\d{9})")))
      << record.value("time", "");
  EXPECT_THAT(record.value("error", ""), HasSubstr(std::to_string(port)));
  if (::kavo::testing::UnderWine()) {
    // The reason's text is the system's; Wine's differs from Windows'.
    EXPECT_THAT(record.value("error", ""),
                ::testing::StartsWith("listen tcp 127.0.0.1:" +
                                      std::to_string(port) + ": bind: "));
  } else {
    EXPECT_THAT(record.value("error", ""), HasSubstr("already in use"));
  }
  EXPECT_FALSE(record.value("stacktrace", "").empty());
  // No blanks between keys, values and separators.
  EXPECT_THAT(raw, Not(HasSubstr("\": ")));
  EXPECT_THAT(raw, Not(HasSubstr(", \"")));
}

TEST(StartupTest, ANormalStartListensOnTheLoopbackAddressOnly) {
  TempDir dir;
  int port = FreePort();
  auto service = ServiceProcess::Spawn(dir.path(), ServiceEnv(dir, port));
  ASSERT_TRUE(service->WaitReady()) << service->Log();
  std::vector<std::string> messages = Messages(service->Log());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "RPC Service started on " + std::to_string(port))
      << "the last start-up line, with PORT unchanged";
  EXPECT_EQ(service->CountInLog("RPC Service started on "), 1);

  EXPECT_TRUE(AnswersCalls(*service, std::to_string(port)));
  EXPECT_TRUE(Accepts(MakeAddress(AF_INET, "127.0.0.1", port).address,
                      sizeof(sockaddr_in)));
  for (const LocalAddress& other : OtherLocalAddresses(port)) {
    SCOPED_TRACE(other.text);
    EXPECT_FALSE(Accepts(other.address, other.length));
  }
}

TEST(StartupTest, AStoreHeldByAnotherServiceEndsTheSecondStart) {
  TempDir dir;
  int first_port = FreePort();
  auto first = ServiceProcess::Spawn(dir.path(), ServiceEnv(dir, first_port));
  ASSERT_TRUE(first->WaitReady()) << first->Log();
  // Both services write to the same log file; the second one's lines follow.
  size_t seen = first->Log().size();

  int second_port = FreePort();
  auto second = ServiceProcess::Spawn(dir.path(), ServiceEnv(dir, second_port));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->WaitExit(), 1);
  std::vector<std::string> messages = Messages(second->Log().substr(seen));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Cannot create db");
  EXPECT_THAT(second->Log().substr(seen),
              Not(HasSubstr("RPC Service started")));

  EXPECT_TRUE(AnswersCalls(*first, std::to_string(first_port)))
      << "the service that holds the store goes on";
}

}  // namespace
}  // namespace kavo
