#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/peer_owner.h"

namespace kavo::platform {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Closes a descriptor at the end of the scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A listener on 127.0.0.1 with a port of its own.
struct Server {
  Fd listening{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  TcpEndpoint end{kLoopback, 0};

  Server() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    ::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listening.get(), 16);
    socklen_t length = sizeof(addr);
    ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&addr),
                  &length);
    end.port = ntohs(addr.sin_port);
  }
  int Accept() { return ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC); }
};

// A client socket of `family` (AF_INET, or AF_INET6 connecting to the
// IPv4-mapped address) connected to `server`; *client is its local end as
// the server sees it.
int Connect(const Server& server, int family, TcpEndpoint* client) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(server.end.address);
    addr.sin_port = htons(server.end.port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
    addr.sin6_port = htons(server.end.port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  client->address = kLoopback;
  client->port = ntohs(family == AF_INET
                           ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                           : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return fd;
}

uint64_t InodeOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

using Finder = SocketOwner (*)(const TcpEndpoint&, const TcpEndpoint&);

struct FinderCase {
  const char* name;
  Finder find;
};

constexpr FinderCase kFinders[] = {
    {"netlink", &FindTcpSocketOwnerByNetlink},
    {"/proc/net", &FindTcpSocketOwnerInProcNet},
    {"either", &FindTcpSocketOwner},
};

// Each way finds the client's own socket (not the server's end of the same
// connection), for IPv4 clients and dual-stack ones.
TEST(PeerOwnerTest, FindsTheClientsSocketByItsExactEnds) {
  for (int family : {AF_INET, AF_INET6}) {
    Server server;
    TcpEndpoint client;
    Fd client_fd(Connect(server, family, &client));
    ASSERT_GE(client_fd.get(), 0);
    Fd accepted(server.Accept());
    ASSERT_GE(accepted.get(), 0);
    for (const FinderCase& f : kFinders) {
      SCOPED_TRACE(std::string(f.name) +
                   (family == AF_INET ? ", IPv4 client" : ", IPv6 client"));
      SocketOwner owner = f.find(client, server.end);
      ASSERT_TRUE(owner.found) << owner.error;
      EXPECT_EQ(owner.uid, ::geteuid());
      EXPECT_EQ(owner.inode, InodeOf(client_fd.get()));
      // The other direction is the server's end, a different socket.
      SocketOwner server_end = f.find(server.end, client);
      ASSERT_TRUE(server_end.found) << server_end.error;
      EXPECT_EQ(server_end.inode, InodeOf(accepted.get()));
    }
  }
}

// A client that closed its end leaves a socket the kernel still finishes
// (FIN_WAIT2, then a TIME_WAIT form reported as uid 0): it must not count,
// or any account could pass for root by closing before the check.
TEST(PeerOwnerTest, AClosedClientEndIsNotFound) {
  Server server;
  TcpEndpoint client;
  Fd client_fd(Connect(server, AF_INET, &client));
  ASSERT_GE(client_fd.get(), 0);
  Fd accepted(server.Accept());
  client_fd.Close();
  // The server's end stays open, so the client's lingers in FIN_WAIT2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const FinderCase& f : kFinders) {
    SCOPED_TRACE(f.name);
    SocketOwner owner = f.find(client, server.end);
    EXPECT_FALSE(owner.found) << "uid " << owner.uid;
    EXPECT_EQ(owner.error, "");
  }
  // Closing the server's end too puts the client's in TIME_WAIT.
  accepted.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const FinderCase& f : kFinders) {
    SCOPED_TRACE(std::string(f.name) + ", after both closed");
    EXPECT_FALSE(f.find(client, server.end).found);
  }
}

TEST(PeerOwnerTest, AConnectionNobodyMadeIsNotFound) {
  Server server;
  // A listener is on the server's end, but nothing is connected from this
  // port: the lookup must not take the listener for the connection.
  TcpEndpoint client{kLoopback, 1};
  for (const FinderCase& f : kFinders) {
    SCOPED_TRACE(f.name);
    SocketOwner owner = f.find(client, server.end);
    EXPECT_FALSE(owner.found);
    EXPECT_EQ(owner.error, "");
    EXPECT_FALSE(f.find(server.end, client).found);
  }
}

TEST(PeerOwnerTest, FindsTheProcessHoldingASocket) {
  Server server;
  TcpEndpoint client;
  Fd client_fd(Connect(server, AF_INET, &client));
  ASSERT_GE(client_fd.get(), 0);
  EXPECT_EQ(FindProcessOfSocket(InodeOf(client_fd.get())), ::getpid());
  EXPECT_EQ(FindProcessOfSocket(1), -1);
}

}  // namespace
}  // namespace kavo::platform
