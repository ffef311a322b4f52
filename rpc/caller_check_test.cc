// The caller decision, its log, and the per-call check served for real on
// 127.0.0.1 with a lookup the test controls.
#include "rpc/caller_check.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/harness.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kavo::rpc {
namespace {

using namespace std::chrono_literals;
using ::kavo::testing::Deadline;
using ::kavo::testing::StderrCapture;
using ::testing::HasSubstr;

TEST(CallerDecisionTest, ServesTheServicesAccountAndRootOnly) {
  struct Case {
    uint32_t owner, service;
    bool served;
  };
  constexpr Case kCases[] = {
      {1000, 1000, true},  {0, 1000, true},   {0, 0, true},
      {1001, 1000, false}, {1000, 0, false},  {65534, 1000, false},
      {1000, 65534, false}, {65534, 65534, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.owner) + " to " + std::to_string(c.service));
    EXPECT_EQ(IsServedUid(c.owner, c.service), c.served);
  }
}

TEST(CallerDecisionTest, ServesTheServicesTokenUserAndLocalSystemOnly) {
  constexpr char kUser[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
  constexpr char kOther[] = "S-1-5-21-1004336348-1177238915-682003330-1002";
  constexpr char kAdmin[] = "S-1-5-21-1004336348-1177238915-682003330-500";
  struct Case {
    const char* owner;
    const char* service;
    bool served;
  };
  const Case kCases[] = {
      {kUser, kUser, true},
      {"S-1-5-18", kUser, true},  // LocalSystem
      {kOther, kUser, false},
      {kAdmin, kUser, false},     // another user, even an administrator
      {"S-1-5-19", kUser, false}, // LocalService
      {"S-1-5-20", kUser, false}, // NetworkService
      {"S-1-5-18", "S-1-5-18", true},
      {kUser, "S-1-5-18", false},  // a service of the system serves the system
      {"", kUser, false},          // an owner that could not be read
      {"", "", false},
      // A prefix or an extension of the service's SID is another account.
      {"S-1-5-21-1004336348-1177238915-682003330-100", kUser, false},
      {"S-1-5-21-1004336348-1177238915-682003330-10010", kUser, false},
      {"S-1-5-18-1", kUser, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.owner) + " to " + c.service);
    EXPECT_EQ(IsServedSid(c.owner, c.service), c.served);
  }
}

TEST(CallerDecisionTest, ReadsThePeerOfACall) {
  struct Case {
    const char* peer;
    bool valid;
    uint32_t address;
    uint16_t port;
  };
  constexpr Case kCases[] = {
      {"ipv4:127.0.0.1:54321", true, 0x7f000001, 54321},
      {"ipv4:127.0.0.2:1", true, 0x7f000002, 1},
      {"ipv4:10.20.30.40:65535", true, 0x0a141e28, 65535},
      {"ipv6:[::ffff:127.0.0.1]:54321", true, 0x7f000001, 54321},
      {"ipv6:%5B::ffff:127.0.0.1%5D:54321", true, 0x7f000001, 54321},
      {"ipv6:[::1]:54321", false, 0, 0},
      {"ipv6:[::ffff:7f00:1]:54321", false, 0, 0},
      {"unix:/tmp/socket", false, 0, 0},
      {"ipv4:127.0.0.1", false, 0, 0},
      {"ipv4:127.0.0.1:", false, 0, 0},
      {"ipv4:127.0.0.1:65536", false, 0, 0},
      {"ipv4:127.0.0.256:1", false, 0, 0},
      {"ipv4:127.0.1:1", false, 0, 0},
      {"ipv4:127.0.0.1.1:1", false, 0, 0},
      {"ipv4:127.0.0.1:1x", false, 0, 0},
      {"ipv4:0127.0.0.1:1", false, 0, 0},
      {"127.0.0.1:1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.peer);
    std::optional<platform::TcpEndpoint> end = ParsePeer(c.peer);
    ASSERT_EQ(end.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(end->address, c.address);
    EXPECT_EQ(end->port, c.port);
  }
}

TEST(CallerLogTest, NamesTheAccountAndTheProcess) {
  EXPECT_EQ(RefusalLine("uid 1001", 4242, 0),
            "rpc: refused a local connection from uid 1001 (pid 4242): "
            "caller is not this service's user");
  EXPECT_EQ(RefusalLine("SID S-1-5-21-1-2-3-1002", -1, 12),
            "rpc: refused a local connection from SID S-1-5-21-1-2-3-1002 "
            "(pid unknown): caller is not this service's user; 12 more "
            "refused since the last such line");
}

TEST(CallerLogTest, WritesAtMostSoManyLinesASecondAndCountsTheRest) {
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  RefusalLog log(3, [&now] { return now; });
  int64_t suppressed = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(log.Take(&suppressed)) << i;
    EXPECT_EQ(suppressed, 0);
  }
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(log.Take(&suppressed));
  now += 999ms;
  EXPECT_FALSE(log.Take(&suppressed));  // still the same second
  now += 1ms;
  ASSERT_TRUE(log.Take(&suppressed));
  EXPECT_EQ(suppressed, 11);  // reported once, with the first line after
  ASSERT_TRUE(log.Take(&suppressed));
  EXPECT_EQ(suppressed, 0);
}

// A stand-in for the handlers: counts what reaches it.
class CountingServer : public pb::UnimplementedKavoServer {
 public:
  grpc::Status IsLoggedIn(grpc::ServerContext*, const pb_kavo_sock::EmptyReq*,
                          pb_kavo_sock::IsLoggedInResponse* res) override {
    ++calls;
    res->set_isloggedin(true);
    return grpc::Status::OK;
  }
  grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>* SockUpdates(
      grpc::CallbackServerContext* ctx,
      const pb_kavo_sock::EmptyReq* req) override {
    ++calls;
    return pb::UnimplementedKavoServer::SockUpdates(ctx, req);
  }
  std::atomic<int> calls{0};
};

// The check served for real: the lookup answers as `served_` says and
// counts how often it is asked.
class CallerCheckedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checked_ = std::make_unique<CallerCheckedServer>(
        &inner_, [this](const std::string& peer) {
          ++lookups_;
          Caller caller;
          caller.served = served_.load();
          caller.account = "uid 1001";
          caller.pid = 4242;
          last_peer_ = peer;
          return caller;
        });
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    pb::RegisterKavoServer(builder, checked_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // A stub on a connection of its own.
  std::unique_ptr<pb_kavo_sock::Kavo::Stub> NewConnection() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return pb_kavo_sock::Kavo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_),
        grpc::InsecureChannelCredentials(), args));
  }

  static grpc::Status IsLoggedIn(pb_kavo_sock::Kavo::Stub& stub) {
    pb_kavo_sock::IsLoggedInResponse res;
    return stub.IsLoggedIn(Deadline(10s).get(), pb_kavo_sock::EmptyReq(),
                           &res);
  }

  CountingServer inner_;
  std::atomic<bool> served_{false};
  std::atomic<int> lookups_{0};
  std::string last_peer_;
  std::unique_ptr<CallerCheckedServer> checked_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(CallerCheckedServerTest, ARefusedCallReachesNoHandlerAndIsLoggedOnce) {
  StderrCapture log;
  auto stub = NewConnection();
  for (int i = 0; i < 3; ++i) {
    grpc::Status st = IsLoggedIn(*stub);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), kRefusedCallerText);
  }
  // A status stream on the same connection is refused before it opens.
  auto ctx = Deadline(10s);
  auto stream = stub->SockUpdates(ctx.get(), pb_kavo_sock::EmptyReq());
  pb_kavo_sock::SockUpdateResponse event;
  EXPECT_FALSE(stream->Read(&event));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), kRefusedCallerText);

  EXPECT_EQ(inner_.calls.load(), 0);
  EXPECT_EQ(lookups_.load(), 1);
  // The lookup is given the framework's peer text, which it can read.
  std::optional<platform::TcpEndpoint> peer = ParsePeer(last_peer_);
  ASSERT_TRUE(peer.has_value()) << last_peer_;
  EXPECT_EQ(peer->address, 0x7f000001u);
  const std::string text = log.Text();
  EXPECT_EQ(::kavo::testing::Lines(text).size(), 1u) << text;
  EXPECT_THAT(text, HasSubstr("rpc: refused a local connection from uid 1001 "
                              "(pid 4242): caller is not this service's user"));
}

TEST_F(CallerCheckedServerTest, ServedCallsReachTheHandlerAfterOneLookup) {
  served_ = true;
  auto stub = NewConnection();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(IsLoggedIn(*stub).ok()) << i;
  EXPECT_EQ(inner_.calls.load(), 20);
  EXPECT_EQ(lookups_.load(), 1);

  // Another connection is looked up on its own.
  auto other = NewConnection();
  ASSERT_TRUE(IsLoggedIn(*other).ok());
  EXPECT_EQ(lookups_.load(), 2);
}

// The decision belongs to the connection: a connection looked up as served
// stays served, and a new one is judged anew.
TEST_F(CallerCheckedServerTest, TheDecisionIsKeptPerConnection) {
  served_ = true;
  auto first = NewConnection();
  ASSERT_TRUE(IsLoggedIn(*first).ok());
  served_ = false;
  auto second = NewConnection();
  EXPECT_EQ(IsLoggedIn(*second).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(IsLoggedIn(*first).ok());
  served_ = true;
  EXPECT_EQ(IsLoggedIn(*second).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(lookups_.load(), 2);
}

// Calls that arrive together on a new connection may each look it up, but
// the refusal is logged once.
TEST_F(CallerCheckedServerTest, ConcurrentFirstCallsLogOneRefusal) {
  StderrCapture log;
  auto stub = NewConnection();
  constexpr int kCalls = 16;
  std::latch start(kCalls);
  std::atomic<int> denied{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (IsLoggedIn(*stub).error_code() ==
          grpc::StatusCode::PERMISSION_DENIED) {
        ++denied;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(denied.load(), kCalls);
  EXPECT_EQ(inner_.calls.load(), 0);
  EXPECT_EQ(::kavo::testing::Lines(log.Text()).size(), 1u) << log.Text();
}

TEST(CallerCheckedServerUncheckedTest, WithoutALookupEveryCallIsForwarded) {
  CountingServer inner;
  CallerCheckedServer checked(&inner, CallerLookup());
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  pb::RegisterKavoServer(builder, &checked);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = pb_kavo_sock::Kavo::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  pb_kavo_sock::IsLoggedInResponse res;
  ASSERT_TRUE(
      stub->IsLoggedIn(Deadline(10s).get(), pb_kavo_sock::EmptyReq(), &res)
          .ok());
  EXPECT_TRUE(res.isloggedin());
  EXPECT_EQ(inner.calls.load(), 1);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

#ifndef _WIN32
// The accept-time check on a connection of this process's own: served, and
// the socket it names is the client's.
TEST(AcceptedConnectionTest, ServesTheServicesOwnAccount) {
  int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
            0);
  ASSERT_EQ(::listen(listening, 4), 0);
  socklen_t length = sizeof(addr);
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &length);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
            0);
  int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  Caller caller = CheckAcceptedConnection(accepted);
  EXPECT_TRUE(caller.served) << caller.account;
  EXPECT_EQ(caller.account, "uid " + std::to_string(::geteuid()));
  EXPECT_EQ(platform::FindProcessOfSocket(caller.inode), ::getpid());

  // Once the client has closed its end, nobody owns it: refused.
  ::close(client);
  std::this_thread::sleep_for(50ms);
  Caller gone = CheckAcceptedConnection(accepted);
  EXPECT_FALSE(gone.served);
  EXPECT_THAT(gone.account, HasSubstr("an unknown account (127.0.0.1:"));
  ::close(accepted);
  ::close(listening);
}
#endif

}  // namespace
}  // namespace kavo::rpc
