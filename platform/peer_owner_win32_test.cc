#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise pull in the old API.
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/elevation.h"
#include "platform/peer_owner.h"

namespace kavo::platform {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
// The client 127.0.0.1:54321 and the server 127.0.0.1:24680.
constexpr TcpEndpoint kClient{kLoopback, 54321};
constexpr TcpEndpoint kServer{kLoopback, 24680};

// A row as the system writes it: addresses and ports in network byte
// order, the port in the low 16 bits (the upper ones left as garbage here,
// which the system does not promise to clear).
MIB_TCPROW_OWNER_PID Row(DWORD state, TcpEndpoint local, TcpEndpoint remote,
                         DWORD pid) {
  MIB_TCPROW_OWNER_PID row{};
  row.dwState = state;
  row.dwLocalAddr = htonl(local.address);
  row.dwLocalPort = 0xabcd0000u | htons(local.port);
  row.dwRemoteAddr = htonl(remote.address);
  row.dwRemotePort = 0x12340000u | htons(remote.port);
  row.dwOwningPid = pid;
  return row;
}

MIB_TCP6ROW_OWNER_PID Row6(DWORD state, const char* local_address,
                           uint16_t local_port, const char* remote_address,
                           uint16_t remote_port, DWORD pid) {
  MIB_TCP6ROW_OWNER_PID row{};
  row.dwState = state;
  ::inet_pton(AF_INET6, local_address, row.ucLocalAddr);
  row.dwLocalPort = htons(local_port);
  ::inet_pton(AF_INET6, remote_address, row.ucRemoteAddr);
  row.dwRemotePort = htons(remote_port);
  row.dwOwningPid = pid;
  return row;
}

// A stand-in for what GetExtendedTcpTable writes: a count, then the rows.
template <typename RowType>
std::vector<unsigned char> Table(const std::vector<RowType>& rows) {
  std::vector<unsigned char> buffer(sizeof(DWORD) + 8 +
                                    rows.size() * sizeof(RowType));
  const DWORD count = static_cast<DWORD>(rows.size());
  std::memcpy(buffer.data(), &count, sizeof(count));
  // The rows start where the table type puts them (after padding).
  const size_t offset = offsetof(MIB_TCPTABLE_OWNER_PID, table);
  static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) ==
                offsetof(MIB_TCP6TABLE_OWNER_PID, table));
  if (!rows.empty()) {
    std::memcpy(buffer.data() + offset, rows.data(),
                rows.size() * sizeof(RowType));
  }
  return buffer;
}

TEST(PeerOwnerTableTest, FindsTheClientsRowInTheIpv4Table) {
  const TcpEndpoint other_port{kLoopback, 24681};
  const TcpEndpoint other_address{0x7f000002, 54321};
  auto table = Table<MIB_TCPROW_OWNER_PID>({
      Row(MIB_TCP_STATE_LISTEN, kServer, {0, 0}, 100),
      // The server's end of the connection, owned by the server.
      Row(MIB_TCP_STATE_ESTAB, kServer, kClient, 100),
      // An earlier connection from the same port, gone: TIME_WAIT, pid 0.
      Row(MIB_TCP_STATE_TIME_WAIT, kClient, kServer, 0),
      // The same port to another server, and another local address.
      Row(MIB_TCP_STATE_ESTAB, kClient, other_port, 201),
      Row(MIB_TCP_STATE_ESTAB, other_address, kServer, 202),
      // The client.
      Row(MIB_TCP_STATE_ESTAB, kClient, kServer, 300),
  });
  TcpProcessOwner owner =
      FindTcpProcessOwnerInTable(table.data(), false, kClient, kServer);
  ASSERT_TRUE(owner.found);
  EXPECT_EQ(owner.pid, 300u);

  TcpProcessOwner server_end =
      FindTcpProcessOwnerInTable(table.data(), false, kServer, kClient);
  ASSERT_TRUE(server_end.found);
  EXPECT_EQ(server_end.pid, 100u);
}

TEST(PeerOwnerTableTest, ALingeringRowIsNotAnOwner) {
  auto table = Table<MIB_TCPROW_OWNER_PID>({
      Row(MIB_TCP_STATE_TIME_WAIT, kClient, kServer, 0),
      Row(MIB_TCP_STATE_DELETE_TCB, kClient, kServer, 300),
      Row(MIB_TCP_STATE_CLOSED, kClient, kServer, 300),
  });
  TcpProcessOwner owner =
      FindTcpProcessOwnerInTable(table.data(), false, kClient, kServer);
  EXPECT_FALSE(owner.found);
  EXPECT_EQ(owner.error, "");
  auto empty = Table<MIB_TCPROW_OWNER_PID>({});
  EXPECT_FALSE(
      FindTcpProcessOwnerInTable(empty.data(), false, kClient, kServer).found);
}

TEST(PeerOwnerTableTest, FindsAMappedClientInTheIpv6Table) {
  auto table = Table<MIB_TCP6ROW_OWNER_PID>({
      // ::1 is not the IPv4 loopback.
      Row6(MIB_TCP_STATE_ESTAB, "::1", 54321, "::1", 24680, 400),
      // The server's end, mapped.
      Row6(MIB_TCP_STATE_ESTAB, "::ffff:127.0.0.1", 24680, "::ffff:127.0.0.1",
           54321, 100),
      Row6(MIB_TCP_STATE_ESTAB, "::ffff:127.0.0.1", 54321, "::ffff:127.0.0.1",
           24680, 500),
  });
  TcpProcessOwner owner =
      FindTcpProcessOwnerInTable(table.data(), true, kClient, kServer);
  ASSERT_TRUE(owner.found);
  EXPECT_EQ(owner.pid, 500u);
}

// A loopback connection of this process: its server's and its client's
// ends.
class LoopbackConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data_), 0);
    listening_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(
        ::bind(listening_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
        0);
    ASSERT_EQ(::listen(listening_, 4), 0);
    int length = sizeof(addr);
    ::getsockname(listening_, reinterpret_cast<sockaddr*>(&addr), &length);
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(
        ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
        0);
    accepted_ = ::accept(listening_, nullptr, nullptr);
    sockaddr_in local{};
    length = sizeof(local);
    ::getsockname(client_, reinterpret_cast<sockaddr*>(&local), &length);
    server_end_ = {kLoopback, ntohs(addr.sin_port)};
    client_end_ = {kLoopback, ntohs(local.sin_port)};
  }
  void TearDown() override {
    for (SOCKET s : {accepted_, client_, listening_}) {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
    ::WSACleanup();
  }

  WSADATA data_{};
  SOCKET listening_ = INVALID_SOCKET;
  SOCKET client_ = INVALID_SOCKET;
  SOCKET accepted_ = INVALID_SOCKET;
  TcpEndpoint server_end_, client_end_;
};

// The real tables: a loopback connection of this process is found as this
// process's, as far as the system reports owners.
TEST_F(LoopbackConnection, FindsThisProcessAsTheOwnerOfItsConnection) {
  TcpProcessOwner owner = FindTcpProcessOwner(client_end_, server_end_);
  EXPECT_EQ(owner.error, "");
  if (!owner.found && RunsUnderWine()) {
    GTEST_SKIP() << "Wine (8) lists no row with an owning process for this "
                    "connection in its TCP table; only a real Windows "
                    "machine shows the lookup";
  }
  ASSERT_TRUE(owner.found);
  EXPECT_EQ(owner.pid, ::GetCurrentProcessId());
}

// Under Wine the host kernel's tables name the host account that owns each
// end of a connection: both ends this program's own, as distinct sockets,
// and none for a connection nobody made.
TEST_F(LoopbackConnection, UnderWineFindsTheHostAccountOfItsConnection) {
  if (!RunsUnderWine()) GTEST_SKIP() << "only under Wine";
  SocketOwner owner = FindTcpSocketOwnerOnWineHost(client_end_, server_end_);
  ASSERT_EQ(owner.error, "");
  ASSERT_TRUE(owner.found);
  EXPECT_NE(owner.inode, 0u);
  SocketOwner own = FindTcpSocketOwnerOnWineHost(server_end_, client_end_);
  ASSERT_EQ(own.error, "");
  ASSERT_TRUE(own.found);
  EXPECT_EQ(own.uid, owner.uid);
  EXPECT_NE(own.inode, owner.inode);

  const TcpEndpoint nobody{kLoopback, static_cast<uint16_t>(
                                          client_end_.port == 1 ? 2 : 1)};
  SocketOwner none = FindTcpSocketOwnerOnWineHost(nobody, server_end_);
  EXPECT_EQ(none.error, "");
  EXPECT_FALSE(none.found);
}

TEST(PeerOwnerSystemTest, ReadsTheTokenUserOfAProcess) {
  ProcessUser self = CurrentProcessUserSid();
  ASSERT_EQ(self.error, "");
  EXPECT_EQ(self.sid.rfind("S-1-", 0), 0u) << self.sid;
  ProcessUser by_pid = ProcessUserSid(::GetCurrentProcessId());
  ASSERT_EQ(by_pid.error, "");
  EXPECT_EQ(by_pid.sid, self.sid);
  // No process has id 3 (ids are multiples of four).
  EXPECT_NE(ProcessUserSid(3).error, "");
}

}  // namespace
}  // namespace kavo::platform
