// The parser of the Linux kernel's text tables, which the Windows build
// reads too when it runs under Wine.
#include <string>

#include "gtest/gtest.h"
#include "platform/peer_owner.h"

namespace kavo::platform {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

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
