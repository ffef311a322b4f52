// The system's TCP tables with owning process ids, and process tokens.
//
// A connection whose client has closed its end lingers in the table (for
// TIME_WAIT under process id 0, the idle process): such rows have no owner
// to judge and count as gone.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise pull in the old API.
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/peer_owner.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

bool IsOwnedRow(DWORD state, DWORD pid) {
  return pid != 0 && state != MIB_TCP_STATE_TIME_WAIT &&
         state != MIB_TCP_STATE_LISTEN && state != MIB_TCP_STATE_CLOSED &&
         state != MIB_TCP_STATE_DELETE_TCB;
}

// The table keeps each port in network byte order in the low 16 bits of a
// DWORD; the upper bits are not defined.
uint16_t RowPort(DWORD port) {
  return ntohs(static_cast<u_short>(port & 0xffff));
}

uint32_t RowAddress(DWORD address) { return ntohl(address); }

// Whether the 16 bytes of an IPv6 end are `address` IPv4-mapped
// (::ffff:a.b.c.d).
bool IsMapped(const UCHAR bytes[16], uint32_t address) {
  static constexpr UCHAR kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kPrefix, sizeof(kPrefix)) != 0) return false;
  uint32_t v4 = 0;
  std::memcpy(&v4, bytes + 12, sizeof(v4));
  return ntohl(v4) == address;
}

// Reads one whole owner-pid table of `family`; the table may grow between
// asking for its size and reading it, so the read is tried a few times.
std::string ReadTable(ULONG family, std::vector<unsigned char>* buffer) {
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER;
       ++attempt) {
    buffer->resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));
    size = static_cast<DWORD>(buffer->size());
    rc = ::GetExtendedTcpTable(buffer->data(), &size, FALSE, family,
                               TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) {
    return WindowsError(
        family == AF_INET ? "read the TCP table" : "read the TCP6 table", rc);
  }
  return "";
}

ProcessUser UserOfProcess(HANDLE process) {
  ProcessUser user;
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
    user.error = WindowsError("open process token", ::GetLastError());
    return user;
  }
  ScopedHandle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), ::TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size > 0 ? size : 1);
  if (!::GetTokenInformation(token.get(), ::TokenUser, buffer.data(), size,
                             &size)) {
    user.error = WindowsError("read the token user", ::GetLastError());
    return user;
  }
  const auto* token_user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(token_user->User.Sid, &text)) {
    user.error = WindowsError("convert the token user", ::GetLastError());
    return user;
  }
  user.sid = text;
  ::LocalFree(text);
  return user;
}

// Reads a file of the Linux host under Wine, whole, through Wine's
// \\?\unix\ form of a host path (`path` is the host path with
// backslashes). The kernel's tables have no size, so reading goes on until
// a read returns nothing.
std::string ReadHostFile(const wchar_t* path, std::string* text) {
  ScopedHandle file(::CreateFileW(path, GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (!file.is_valid()) {
    return WindowsError("open " + Narrow(path), ::GetLastError());
  }
  text->clear();
  char chunk[16 * 1024];
  DWORD read = 0;
  while (true) {
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) {
      return WindowsError("read " + Narrow(path), ::GetLastError());
    }
    if (read == 0) return "";
    text->append(chunk, read);
  }
}

}  // namespace

SocketOwner FindTcpSocketOwnerOnWineHost(const TcpEndpoint& client,
                                         const TcpEndpoint& server) {
  SocketOwner owner;
  std::string table;
  for (const auto& [path, ipv6] :
       {std::pair{L"\\\\?\\unix\\proc\\net\\tcp", false},
        std::pair{L"\\\\?\\unix\\proc\\net\\tcp6", true}}) {
    if (std::string error = ReadHostFile(path, &table); !error.empty()) {
      // A host without IPv6 has no tcp6 table and no such sockets.
      if (ipv6) break;
      owner.error = error;
      return owner;
    }
    owner = FindTcpSocketOwnerInTable(table, ipv6, client, server);
    if (!owner.error.empty()) owner.error = Narrow(path) + ": " + owner.error;
    if (owner.found || !owner.error.empty()) return owner;
  }
  return owner;
}

TcpProcessOwner FindTcpProcessOwnerInTable(const void* table, bool ipv6,
                                           const TcpEndpoint& client,
                                           const TcpEndpoint& server) {
  TcpProcessOwner owner;
  if (!ipv6) {
    const auto* t = static_cast<const MIB_TCPTABLE_OWNER_PID*>(table);
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = t->table[i];
      if (RowPort(row.dwLocalPort) != client.port ||
          RowPort(row.dwRemotePort) != server.port ||
          RowAddress(row.dwLocalAddr) != client.address ||
          RowAddress(row.dwRemoteAddr) != server.address) {
        continue;
      }
      if (IsOwnedRow(row.dwState, row.dwOwningPid)) {
        owner.found = true;
        owner.pid = row.dwOwningPid;
        return owner;
      }
    }
    return owner;
  }
  const auto* t = static_cast<const MIB_TCP6TABLE_OWNER_PID*>(table);
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = t->table[i];
    if (RowPort(row.dwLocalPort) != client.port ||
        RowPort(row.dwRemotePort) != server.port ||
        !IsMapped(row.ucLocalAddr, client.address) ||
        !IsMapped(row.ucRemoteAddr, server.address)) {
      continue;
    }
    if (IsOwnedRow(row.dwState, row.dwOwningPid)) {
      owner.found = true;
      owner.pid = row.dwOwningPid;
      return owner;
    }
  }
  return owner;
}

TcpProcessOwner FindTcpProcessOwner(const TcpEndpoint& client,
                                    const TcpEndpoint& server) {
  TcpProcessOwner owner;
  std::vector<unsigned char> buffer;
  // An IPv4 client's socket is in the IPv4 table; a dual-stack client's
  // (as the RPC framework's own clients make) is in the IPv6 one, mapped.
  for (bool ipv6 : {false, true}) {
    std::string error = ReadTable(ipv6 ? AF_INET6 : AF_INET, &buffer);
    if (!error.empty()) {
      owner.error = error;
      return owner;
    }
    owner = FindTcpProcessOwnerInTable(buffer.data(), ipv6, client, server);
    if (owner.found) return owner;
  }
  return owner;
}

ProcessUser ProcessUserSid(uint32_t pid) {
  ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.is_valid()) {
    ProcessUser user;
    user.error = WindowsError("open process " + std::to_string(pid),
                              ::GetLastError());
    return user;
  }
  return UserOfProcess(process.get());
}

ProcessUser CurrentProcessUserSid() {
  // The pseudo handle needs no closing.
  return UserOfProcess(::GetCurrentProcess());
}

}  // namespace kavo::platform
