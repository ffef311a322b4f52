// Who owns the client end of a TCP connection on this machine: the system's
// own record of the socket, found by the connection's exact addresses and
// ports, never by anything the client says about itself.
//
// The local control server uses it to serve only programs of its own
// account (and the system's). A connection over loopback has both of its
// ends on this machine, so the client's socket is in the system's tables:
// its local end is the server's peer and its remote end is the server's
// listening address.
//
// Thread safety: every function is safe to call from any thread; none keeps
// state between calls.
#ifndef KAVO_PLATFORM_PEER_OWNER_H_
#define KAVO_PLATFORM_PEER_OWNER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo::platform {

// One end of a TCP connection over IPv4: address and port in host byte
// order (127.0.0.1 is 0x7f000001).
struct TcpEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// "a.b.c.d:port".
std::string ToString(const TcpEndpoint& endpoint);

// The socket found for a connection's client end.
struct SocketOwner {
  // Whether a socket with exactly those ends, owned by an open file, exists.
  // false with an empty `error`: none does (the client has closed its end or
  // gone; a socket only the kernel still holds, as after a close, counts as
  // gone, since no process owns it and the kernel reports its owner as 0).
  // false with `error` set: the tables could not be read.
  bool found = false;
  // The account that created the socket, and its inode (the key of the open
  // file that holds it; see FindProcessOfSocket). Set when `found`.
  uint32_t uid = 0;
  uint64_t inode = 0;
  std::string error;
};

// Finds the socket in the text of a table in the format of /proc/net/tcp
// (`ipv6` false) or /proc/net/tcp6 (`ipv6` true; ends IPv4-mapped). A table
// that cannot be parsed gives `error`.
SocketOwner FindTcpSocketOwnerInTable(std::string_view table, bool ipv6,
                                      const TcpEndpoint& client,
                                      const TcpEndpoint& server);

// Whether a socket of those tables, with its state as Linux numbers it and
// its inode, is one end of a connection that an open file holds: a socket
// no open file holds any more (closed by its process and finishing its
// shutdown, or in TIME_WAIT, which the kernel reports as root's) has no
// owner to judge, or a program of any account could pass for root by
// closing its end before the server looks.
bool IsOwnedConnection(int state, uint64_t inode);

#ifndef _WIN32
// Finds the TCP socket whose local end is `client` and whose remote end is
// `server`, as an IPv4 socket or as an IPv6 socket with IPv4-mapped ends.
// Asks the kernel through netlink (sock_diag) for that one socket; where
// netlink cannot answer, reads /proc/net/tcp and /proc/net/tcp6.
SocketOwner FindTcpSocketOwner(const TcpEndpoint& client,
                               const TcpEndpoint& server);

// The two ways FindTcpSocketOwner looks, one at a time. The netlink form
// sets `error` when netlink cannot be used (no socket family, no diag
// module, refused), so that the caller can fall back; "no such socket" is
// not an error.
SocketOwner FindTcpSocketOwnerByNetlink(const TcpEndpoint& client,
                                        const TcpEndpoint& server);
SocketOwner FindTcpSocketOwnerInProcNet(const TcpEndpoint& client,
                                        const TcpEndpoint& server);

// The process that holds socket `inode` open, found by reading every
// /proc/<pid>/fd; -1 when none is found or the directories cannot be read
// (another account's processes, without privilege). Costs a walk of every
// process's descriptors: meant for a log line, not for deciding.
long FindProcessOfSocket(uint64_t inode);
#else
// The process found for a connection's client end.
struct TcpProcessOwner {
  // As SocketOwner above: false with an empty `error` means no such
  // connection is listed; with `error`, the table could not be read.
  bool found = false;
  uint32_t pid = 0;
  std::string error;
};

// Finds the owning process of the TCP connection whose local end is
// `client` and whose remote end is `server`, in the system's TCP tables
// with owner process ids (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL):
// the IPv4 table, then the IPv6 one with IPv4-mapped ends.
TcpProcessOwner FindTcpProcessOwner(const TcpEndpoint& client,
                                    const TcpEndpoint& server);

// Finds the connection in one table as GetExtendedTcpTable gives it:
// `table` is a MIB_TCPTABLE_OWNER_PID (`ipv6` false) or a
// MIB_TCP6TABLE_OWNER_PID (`ipv6` true), ports in network byte order as the
// system writes them. REQUIRES: `table` holds as many rows as it says.
TcpProcessOwner FindTcpProcessOwnerInTable(const void* table, bool ipv6,
                                           const TcpEndpoint& client,
                                           const TcpEndpoint& server);

// Under Wine, accounts are the Linux host's: every Windows program runs as
// the same SID, and Wine lists no owning process for a connection. There a
// connection's owner is the host's: FindTcpSocketOwnerInTable on the host
// kernel's own tables, read through Wine's \\?\unix\ paths. The host
// account this program runs as is the owner of its own end of the same
// connection (FindTcpSocketOwnerOnWineHost(server, client)): a socket
// belongs to the account that made it, the server's end to the server.
SocketOwner FindTcpSocketOwnerOnWineHost(const TcpEndpoint& client,
                                         const TcpEndpoint& server);


// The user of a process's access token as a SID string ("S-1-5-21-..."),
// or the reason it cannot be read in `error`.
struct ProcessUser {
  std::string sid;
  std::string error;
};
// The token user of process `pid` (OpenProcess with the least query right,
// then its token). Fails for processes this one may not query.
ProcessUser ProcessUserSid(uint32_t pid);
// The token user of this process: the user's own SID also when elevated,
// since elevation keeps the user in the token.
ProcessUser CurrentProcessUserSid();
#endif  // _WIN32

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_PEER_OWNER_H_
