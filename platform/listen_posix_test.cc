#include "platform/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kavo::platform {
namespace {

using namespace std::chrono_literals;

int NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Connects `fd` to 127.0.0.1:`port`.
bool ConnectTo(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// A client socket connected to 127.0.0.1:`port`, or -1.
int Connect(int port) {
  int fd = NewSocket();
  if (!ConnectTo(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer of `fd` closed the connection within `timeout`.
bool PeerClosed(int fd, std::chrono::seconds timeout) {
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The lowest descriptor number that is free now.
int LowestFree() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// Stops a listener when the scope ends, so that a failed check does not
// leave a test waiting for an Accept that never returns. Declare it after
// the futures that run Accept: it must end before them.
class StopAtEnd {
 public:
  explicit StopAtEnd(Listener* listener) : listener_(listener) {}
  ~StopAtEnd() { listener_->Stop(); }
  StopAtEnd(const StopAtEnd&) = delete;
  StopAtEnd& operator=(const StopAtEnd&) = delete;

 private:
  Listener* listener_;
};

std::unique_ptr<Listener> OpenAnyPort(int max_descriptor = 1 << 30) {
  std::string error;
  std::unique_ptr<Listener> listener =
      Listener::Open("127.0.0.1", "0", max_descriptor, &error);
  EXPECT_NE(listener, nullptr) << error;
  return listener;
}

TEST(ListenerTest, AcceptedConnectionIsNonBlockingCloseOnExecWithoutDelay) {
  std::unique_ptr<Listener> listener = OpenAnyPort();
  ASSERT_NE(listener, nullptr);
  ASSERT_GT(listener->port(), 0);
  int client = Connect(listener->port());
  ASSERT_GE(client, 0);
  int fd = listener->Accept();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int nodelay = 0;
  socklen_t length = sizeof(nodelay);
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
  EXPECT_NE(nodelay, 0);
  ::close(fd);
  ::close(client);
}

TEST(ListenerTest, OpenReportsATakenPortAsTheProbeDoes) {
  std::unique_ptr<Listener> first = OpenAnyPort();
  ASSERT_NE(first, nullptr);
  std::string port = std::to_string(first->port());
  std::string error;
  EXPECT_EQ(Listener::Open("127.0.0.1", port, 1 << 30, &error), nullptr);
  EXPECT_EQ(error,
            "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");
  EXPECT_EQ(ProbeListen("127.0.0.1", port), error);
}

TEST(ListenerTest, StopEndsABlockedAcceptAndLaterOnes) {
  std::unique_ptr<Listener> listener = OpenAnyPort();
  ASSERT_NE(listener, nullptr);
  auto accepted =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  StopAtEnd stop(listener.get());
  EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);
  listener->Stop();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(accepted.get(), -1);
  EXPECT_EQ(listener->Accept(), -1);
  listener->Stop();
}

// Lowers the soft descriptor limit for the life of the object.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The fault that silenced the framework's own accept loop: with every
// descriptor taken, a queued connection must wait, not end the listener,
// and be served once a descriptor is free.
TEST(ListenerTest, AcceptSurvivesRunningOutOfDescriptors) {
  std::unique_ptr<Listener> listener = OpenAnyPort();
  ASSERT_NE(listener, nullptr);
  int client = Connect(listener->port());
  ASSERT_GE(client, 0);

  std::vector<int> fillers;
  // The accepting thread is started before the descriptors run out: under
  // the sanitizers, starting a thread needs descriptors of its own.
  std::promise<void> go;
  std::future<int> accepted =
      std::async(std::launch::async, [&, ready = go.get_future()] {
        ready.wait();
        return listener->Accept();
      });
  StopAtEnd stop(listener.get());
  {
    SoftLimit limit(LowestFree() + 32);
    int open_error = 0;
    if (limit.ok()) {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
      }
      open_error = errno;
    }
    go.set_value();  // first, so that a failed check below cannot hang
    ASSERT_TRUE(limit.ok());
    ASSERT_EQ(open_error, EMFILE);
    // Long enough for several failed attempts and growing pauses.
    EXPECT_EQ(accepted.wait_for(300ms), std::future_status::timeout);
    for (int fd : fillers) ::close(fd);
  }
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  int fd = accepted.get();
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::close(client);
}

TEST(ListenerTest, ConnectionsAboveTheCapAreClosedAndLaterOnesServed) {
  // Below the cap: the listener, three clients and the one accepted
  // connection that fits. The third client's socket exists from the start,
  // so that connecting it later takes no new descriptor.
  int lowest = LowestFree();
  std::unique_ptr<Listener> listener = OpenAnyPort(lowest + 5);
  ASSERT_NE(listener, nullptr);
  int clients[3] = {NewSocket(), NewSocket(), NewSocket()};
  ASSERT_EQ(LowestFree(), lowest + 4);
  ASSERT_TRUE(ConnectTo(clients[0], listener->port()));
  ASSERT_TRUE(ConnectTo(clients[1], listener->port()));

  int first = listener->Accept();
  ASSERT_EQ(first, lowest + 4);
  auto next =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  StopAtEnd stop(listener.get());
  // The second connection would take lowest + 5: it is closed, and Accept
  // goes on waiting.
  EXPECT_TRUE(PeerClosed(clients[1], 5s));
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);

  ::close(first);
  ASSERT_TRUE(ConnectTo(clients[2], listener->port()));
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  int third = next.get();
  EXPECT_EQ(third, lowest + 4);
  char byte;
  EXPECT_EQ(::recv(clients[2], &byte, 1, MSG_DONTWAIT), -1);  // still open
  ::close(third);
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace kavo::platform
