// The socket tables of the kernel. Netlink's sock_diag answers for one
// socket, looked up by its four addresses and ports in the kernel's own
// connection table, in a few microseconds; /proc/net/tcp{,6} lists every
// socket as text and is read only where netlink cannot answer (a kernel
// without the diag module, a sandbox that forbids netlink sockets).
//
// Both report a socket that no open file holds any more (closed by its
// process and finishing its shutdown in the kernel, or in TIME_WAIT) with
// inode 0, and the kernel reports uid 0 for the TIME_WAIT form. Such a
// socket has no owner to judge: it counts as gone, or a program of any
// account could pass for root by closing its end before the server looks.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/peer_owner.h"

namespace kavo::platform {

namespace {

// How long a netlink answer may take before the lookup gives up; the
// kernel answers at once, so this only bounds a broken system.
constexpr int kNetlinkTimeoutMs = 1000;

// Whether the kernel's 16-byte form of an end (`words`, network order as
// the kernel stores it) is `address`, as IPv4 (first word) or IPv4-mapped.
bool SameAddress(const uint32_t words[4], int family, uint32_t address) {
  if (family == AF_INET) return ntohl(words[0]) == address;
  return words[0] == 0 && words[1] == 0 && ntohl(words[2]) == 0xffff &&
         ntohl(words[3]) == address;
}

enum class NetlinkAnswer { kFound, kNotFound, kUnavailable };

// Asks sock_diag for the one TCP socket whose local end is `local` and
// whose remote end is `remote`.
NetlinkAnswer AskNetlink(const TcpEndpoint& local, const TcpEndpoint& remote,
                         SocketOwner* out) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    out->error = std::string("netlink socket: ") + std::strerror(errno);
    return NetlinkAnswer::kUnavailable;
  }
  timeval timeout{.tv_sec = kNetlinkTimeoutMs / 1000,
                  .tv_usec = (kNetlinkTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: an exact lookup in the connection table, not a walk.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  // IPv4 covers IPv4-mapped IPv6 sockets too: their connections live in the
  // IPv4 table.
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  message.request.id.idiag_src[0] = htonl(local.address);
  message.request.id.idiag_dst[0] = htonl(remote.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    out->error = std::string("netlink send: ") + std::strerror(errno);
    ::close(fd);
    return NetlinkAnswer::kUnavailable;
  }

  alignas(nlmsghdr) char buffer[8192];
  NetlinkAnswer answer = NetlinkAnswer::kUnavailable;
  out->error = "netlink: no answer";
  for (bool done = false; !done;) {
    sockaddr_nl sender{};
    socklen_t sender_length = sizeof(sender);
    ssize_t got =
        ::recvfrom(fd, buffer, sizeof(buffer), 0,
                   reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      out->error = std::string("netlink receive: ") +
                   (got < 0 ? std::strerror(errno) : "closed");
      break;
    }
    // Only the kernel's answer counts: a datagram from any other netlink
    // socket (port id not 0) is dropped unread.
    if (sender_length < sizeof(sender) || sender.nl_pid != 0) continue;
    // The messages of this datagram, each checked to lie within it (as
    // NLMSG_OK and NLMSG_NEXT do, without their mixed-sign comparisons).
    size_t left = static_cast<size_t>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer);
         left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= left;
         left -= std::min<size_t>(left, NLMSG_ALIGN(h->nlmsg_len)),
         h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) +
                                         NLMSG_ALIGN(h->nlmsg_len))) {
      // An answer to another request (none is made on this socket) is not
      // this one's.
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) {
          out->error.clear();
          answer = NetlinkAnswer::kNotFound;
        } else {
          out->error = std::string("netlink: ") + std::strerror(-e->error);
        }
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A lookup that finds no connection may fall back to a listening
      // socket on the local end; only the exact connection counts.
      bool exact = ntohs(m->id.idiag_sport) == local.port &&
                   ntohs(m->id.idiag_dport) == remote.port &&
                   SameAddress(m->id.idiag_src, m->idiag_family,
                               local.address) &&
                   SameAddress(m->id.idiag_dst, m->idiag_family,
                               remote.address);
      out->error.clear();
      if (exact && IsOwnedConnection(m->idiag_state, m->idiag_inode)) {
        out->found = true;
        out->uid = m->idiag_uid;
        out->inode = m->idiag_inode;
        answer = NetlinkAnswer::kFound;
      } else {
        answer = NetlinkAnswer::kNotFound;
      }
      // An exact lookup answers with one message and no NLMSG_DONE.
      done = true;
      break;
    }
  }
  ::close(fd);
  return answer;
}


}  // namespace

SocketOwner FindTcpSocketOwnerByNetlink(const TcpEndpoint& client,
                                        const TcpEndpoint& server) {
  SocketOwner owner;
  AskNetlink(client, server, &owner);
  return owner;
}

SocketOwner FindTcpSocketOwnerInProcNet(const TcpEndpoint& client,
                                        const TcpEndpoint& server) {
  SocketOwner owner;
  for (const auto& [path, ipv6] :
       {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    std::ifstream in(path);
    if (!in) {
      // A kernel without IPv6 has no tcp6 table and no such sockets.
      if (ipv6 && errno == ENOENT) continue;
      owner.error = std::string("read ") + path + ": " + std::strerror(errno);
      return owner;
    }
    std::ostringstream text;
    text << in.rdbuf();
    owner = FindTcpSocketOwnerInTable(text.str(), ipv6, client, server);
    if (!owner.error.empty()) owner.error = std::string(path) + ": " + owner.error;
    if (owner.found || !owner.error.empty()) return owner;
  }
  return owner;
}

SocketOwner FindTcpSocketOwner(const TcpEndpoint& client,
                               const TcpEndpoint& server) {
  SocketOwner owner;
  NetlinkAnswer answer = AskNetlink(client, server, &owner);
  if (answer == NetlinkAnswer::kFound) return owner;
  if (answer == NetlinkAnswer::kNotFound) {
    // A kernel without the TCP diag handler also answers "no such entry".
    // The server's own end of the connection exists while the caller holds
    // it: when netlink finds that one, its "no such entry" for the client
    // is true.
    SocketOwner server_end;
    if (AskNetlink(server, client, &server_end) == NetlinkAnswer::kFound) {
      return owner;
    }
  }
  return FindTcpSocketOwnerInProcNet(client, server);
}

long FindProcessOfSocket(uint64_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  long found = -1;
  std::vector<char> link(target.size() + 2);
  while (dirent* process = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(process->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    int fds = ::openat(::dirfd(proc), (std::string(process->d_name) + "/fd").c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;
    DIR* dir = ::fdopendir(fds);
    if (dir == nullptr) {
      ::close(fds);
      continue;
    }
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(fds, entry->d_name, link.data(), link.size());
      if (n == static_cast<ssize_t>(target.size()) &&
          std::memcmp(link.data(), target.data(), target.size()) == 0) {
        found = pid;
        break;
      }
    }
    ::closedir(dir);
    if (found >= 0) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace kavo::platform
