// What both systems share: the text form of an end, and the parser of the
// Linux kernel's socket tables (/proc/net/tcp and tcp6), which the Windows
// build reads too when it runs under Wine on a Linux host.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/peer_owner.h"

namespace kavo::platform {

namespace {

// The states of the kernel's table that Linux numbers so (include/net/
// tcp_states.h); the table is a Linux format wherever it is read.
constexpr int kTcpTimeWait = 6;
constexpr int kTcpClose = 7;
constexpr int kTcpListen = 10;

// Parses a hexadecimal field of /proc/net/tcp; false when it is not one.
bool ParseHex(std::string_view text, uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  *value = v;
  return true;
}

// Parses an "ADDRESS:PORT" field into the address's bytes in network order
// (4 for IPv4, 16 for IPv6). The kernel prints each 32-bit word of the
// address as the number it is in memory on this machine, so putting that
// number back into memory gives the network-order bytes.
bool ParseEnd(std::string_view field, bool ipv6, unsigned char bytes[16],
              uint16_t* port) {
  size_t colon = field.find(':');
  size_t hex_length = ipv6 ? 32 : 8;
  if (colon != hex_length) return false;
  for (size_t i = 0; i < hex_length / 8; ++i) {
    uint32_t word = 0;
    if (!ParseHex(field.substr(i * 8, 8), &word)) return false;
    std::memcpy(bytes + 4 * i, &word, 4);
  }
  uint32_t p = 0;
  if (!ParseHex(field.substr(colon + 1), &p) || p > 0xffff) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

// Whether the network-order `bytes` of an end are `address` (host order),
// as IPv4 or, in the IPv6 table, IPv4-mapped (::ffff:a.b.c.d).
bool SameAddress(const unsigned char bytes[16], bool ipv6, uint32_t address) {
  const unsigned char* v4 = bytes;
  if (ipv6) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                  0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) != 0) return false;
    v4 = bytes + 12;
  }
  const uint32_t value = uint32_t{v4[0]} << 24 | uint32_t{v4[1]} << 16 |
                         uint32_t{v4[2]} << 8 | uint32_t{v4[3]};
  return value == address;
}

}  // namespace

std::string ToString(const TcpEndpoint& endpoint) {
  return std::to_string(endpoint.address >> 24) + "." +
         std::to_string((endpoint.address >> 16) & 0xff) + "." +
         std::to_string((endpoint.address >> 8) & 0xff) + "." +
         std::to_string(endpoint.address & 0xff) + ":" +
         std::to_string(endpoint.port);
}

bool IsOwnedConnection(int state, uint64_t inode) {
  return inode != 0 && state != kTcpTimeWait && state != kTcpListen &&
         state != kTcpClose;
}

SocketOwner FindTcpSocketOwnerInTable(std::string_view table, bool ipv6,
                                      const TcpEndpoint& client,
                                      const TcpEndpoint& server) {
  SocketOwner owner;
  std::istringstream lines{std::string(table)};
  std::string line;
  if (!std::getline(lines, line) || line.find("local_address") == line.npos) {
    owner.error = "unexpected table header";
    return owner;
  }
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid,
        timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >>
          retransmits >> uid >> timeout >> inode)) {
      if (line.find_first_not_of(" \t") == line.npos) continue;
      owner.error = "unexpected table line: " + line;
      return owner;
    }
    unsigned char local_bytes[16] = {}, remote_bytes[16] = {};
    uint32_t st = 0;
    uint16_t local_port = 0, remote_port = 0;
    if (!ParseEnd(local, ipv6, local_bytes, &local_port) ||
        !ParseEnd(remote, ipv6, remote_bytes, &remote_port) ||
        !ParseHex(state, &st)) {
      owner.error = "unexpected table line: " + line;
      return owner;
    }
    if (local_port != client.port || remote_port != server.port ||
        !SameAddress(local_bytes, ipv6, client.address) ||
        !SameAddress(remote_bytes, ipv6, server.address)) {
      continue;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long ino = std::strtoull(inode.c_str(), &end, 10);
    unsigned long long id = std::strtoull(uid.c_str(), nullptr, 10);
    if (errno != 0 || *end != '\0') {
      owner.error = "unexpected table line: " + line;
      return owner;
    }
    // A connection is listed once; a closed one that lingers is not owned.
    if (IsOwnedConnection(static_cast<int>(st), ino)) {
      owner.found = true;
      owner.uid = static_cast<uint32_t>(id);
      owner.inode = ino;
      return owner;
    }
  }
  return owner;
}

}  // namespace kavo::platform
