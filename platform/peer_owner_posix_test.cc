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

// The text tables, as the kernel of a little-endian machine writes them
// (each 32-bit word of an address printed as the number it is in memory).
// The client is 127.0.0.1:54321 (D431), the server 127.0.0.1:24680 (6068).
constexpr char kTcpTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n"
    // The server listening, and its end of the connection.
    "   0: 0100007F:6068 00000000:0000 0A 00000000:00000000 00:00000000 "
    "00000000     0        0 1000 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:6068 0100007F:D431 01 00000000:00000000 00:00000000 "
    "00000000     0        0 1001 1 0000000000000000 20 4 30 10 -1\n"
    // An earlier connection from the same port, closed: TIME_WAIT, uid 0.
    "   2: 0100007F:D431 0100007F:6068 06 00000000:00000000 03:00000DE4 "
    "00000000     0        0 0 3 0000000000000000\n"
    // The same port towards another server, and another address.
    "   3: 0100007F:D431 0100007F:6069 01 00000000:00000000 00:00000000 "
    "00000000  1002        0 1003 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0200007F:D431 0100007F:6068 01 00000000:00000000 00:00000000 "
    "00000000  1004        0 1004 1 0000000000000000 20 4 30 10 -1\n"
    // The client.
    "   5: 0100007F:D431 0100007F:6068 01 00000000:00000000 00:00000000 "
    "00000000  1005        0 1005 1 0000000000000000 20 4 30 10 -1\n";

constexpr char kTcp6Table[] =
    "  sl  local_address                         remote_address              "
    "          st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    // ::1 is not the IPv4 loopback.
    "   0: 00000000000000000000000001000000:D431 "
    "00000000000000000000000001000000:6068 01 00000000:00000000 00:00000000 "
    "00000000  1006        0 1006 1 0000000000000000 20 4 30 10 -1\n"
    // ::ffff:127.0.0.1, the client.
    "   1: 0000000000000000FFFF00000100007F:D431 "
    "0000000000000000FFFF00000100007F:6068 01 00000000:00000000 00:00000000 "
    "00000000  1007        0 1007 1 0000000000000000 20 4 30 10 -1\n";

TEST(PeerOwnerTest, ReadsTheTextTables) {
  const TcpEndpoint client{kLoopback, 54321}, server{kLoopback, 24680};
  SocketOwner v4 = FindTcpSocketOwnerInTable(kTcpTable, false, client, server);
  ASSERT_TRUE(v4.found) << v4.error;
  EXPECT_EQ(v4.uid, 1005u);
  EXPECT_EQ(v4.inode, 1005u);

  SocketOwner v6 = FindTcpSocketOwnerInTable(kTcp6Table, true, client, server);
  ASSERT_TRUE(v6.found) << v6.error;
  EXPECT_EQ(v6.uid, 1007u);

  // The server's end, read the other way round.
  SocketOwner mirror =
      FindTcpSocketOwnerInTable(kTcpTable, false, server, client);
  ASSERT_TRUE(mirror.found);
  EXPECT_EQ(mirror.inode, 1001u);

  // Only the TIME_WAIT row matches: not found, not uid 0.
  std::string closed(kTcpTable);
  closed.resize(closed.find("   3:"));
  SocketOwner gone = FindTcpSocketOwnerInTable(closed, false, client, server);
  EXPECT_FALSE(gone.found);
  EXPECT_EQ(gone.error, "");
}

TEST(PeerOwnerTest, ATableItCannotReadIsAnError) {
  const TcpEndpoint client{kLoopback, 54321}, server{kLoopback, 24680};
  const char* kBroken[] = {
      "",
      "not a table\n",
      "  sl  local_address rem_address   st\n   0: 0100007F:D431\n",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n   0: 0100007G:D431 0100007F:6068 01 "
      "0:0 0:0 0 1 0 1\n",
  };
  for (const char* table : kBroken) {
    SCOPED_TRACE(table);
    SocketOwner owner = FindTcpSocketOwnerInTable(table, false, client, server);
    EXPECT_FALSE(owner.found);
    EXPECT_NE(owner.error, "");
  }
}

TEST(PeerOwnerTest, WritesAnEndpoint) {
  EXPECT_EQ(ToString(TcpEndpoint{kLoopback, 54321}), "127.0.0.1:54321");
  EXPECT_EQ(ToString(TcpEndpoint{0xc0a80001, 8}), "192.168.0.1:8");
}

}  // namespace
}  // namespace kavo::platform
