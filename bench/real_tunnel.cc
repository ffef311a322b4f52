#include "bench/real_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "bench/support.h"

namespace kavo::bench {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// Longer than any bring-up or stop seen here by far (tens of milliseconds;
// an exit notification is not in the lab's profile).
constexpr int64_t kLimit = 20 * kSecond;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Echo requests to the peer and their replies, through a raw ICMP socket
// made in the client's namespace (a thread that has entered the namespace
// makes it; the socket stays in that namespace wherever it is used).
class Pinger {
 public:
  Pinger(const std::string& ns, const std::string& peer) {
    if (inet_pton(AF_INET, peer.c_str(), &peer_) != 1) Die("peer " + peer);
    std::string error;
    std::thread([&] {
      int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
        error = "cannot enter the namespace " + ns + ": " + strerror(errno);
      } else {
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0) error = std::string("raw ICMP socket: ") + strerror(errno);
      }
      if (nsfd >= 0) close(nsfd);
    }).join();
    if (!error.empty()) Die(error);
  }
  ~Pinger() { close(fd_); }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Sends an echo request every 200 us until the first reply arrives;
  // returns when it arrived. A request that cannot leave yet (no route
  // before the tunnel is up) fails at once and the next one follows.
  int64_t FirstReply() {
    Drain();
    const int64_t give_up = NowNs() + kLimit;
    while (NowNs() < give_up) {
      Send();
      pollfd pfd = {fd_, POLLIN, 0};
      timespec wait = {0, 200'000};
      if (ppoll(&pfd, 1, &wait, nullptr) > 0 && Drain()) return NowNs();
    }
    Die("no echo reply through the tunnel within 20 s");
  }

 private:
  void Send() {
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.un.echo.id = htons(kId);
    h.un.echo.sequence = htons(++seq_);
    h.checksum = Checksum(&h, sizeof h);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = peer_;
    (void)sendto(fd_, &h, sizeof h, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
  }

  // Reads everything queued; true when an echo reply of ours from the peer
  // was among it.
  bool Drain() {
    bool replied = false;
    unsigned char buf[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return replied;
      // A raw socket hands over the IP header too.
      size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) < ihl + sizeof(icmphdr)) continue;
      icmphdr h;
      std::memcpy(&h, buf + ihl, sizeof h);
      replied |= h.type == ICMP_ECHOREPLY && ntohs(h.un.echo.id) == kId &&
                 from.sin_addr.s_addr == peer_.s_addr;
    }
  }

  static uint16_t Checksum(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n % 2) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
  }

  static constexpr uint16_t kId = 0x4b56;
  int fd_ = -1;
  in_addr peer_{};
  uint16_t seq_ = 0;
};

// Waits until process `pid` (not necessarily ours) has exited, through a
// descriptor that becomes readable at its exit.
class ExitWatch {
 public:
  // Through syscall(2): this glibc's <sys/pidfd.h> declares pidfd_open
  // without C linkage, so C++ cannot link to it.
  explicit ExitWatch(pid_t pid)
      : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
    if (fd_ < 0) Die("pidfd_open: " + std::string(strerror(errno)));
  }
  ~ExitWatch() { close(fd_); }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  int64_t Wait() {
    pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(kLimit / 1'000'000)) != 1) {
      Die("the tunnel program did not exit within 20 s");
    }
    return NowNs();
  }

 private:
  int fd_;
};

// The pid of the lab program's latest run (it writes it before its exec).
pid_t LatestRun(const TunnelLab& lab) {
  std::vector<std::string> pids = Lines(ReadAll(lab.dir + "/run-pids"));
  if (pids.empty()) Die("the lab's program recorded no run");
  return std::atoi(pids.back().c_str());
}

// The arguments of the lab program's latest run.
std::vector<std::string> LatestArgs(const TunnelLab& lab) {
  std::vector<std::string> args, run;
  for (const std::string& line : Lines(ReadAll(lab.dir + "/runs"))) {
    if (line == "---") {
      args = std::move(run);
      run.clear();
    } else {
      run.push_back(line);
    }
  }
  if (args.empty()) Die("the lab's program recorded no command line");
  return args;
}

void Call(const char* what, pb_kavo_sock::Kavo::Stub& svc,
          grpc::Status (pb_kavo_sock::Kavo::Stub::*method)(
              grpc::ClientContext*, const pb_kavo_sock::EmptyReq&,
              pb_kavo_sock::StandardResponse*)) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb_kavo_sock::StandardResponse res;
  grpc::Status st = (svc.*method)(&ctx, pb_kavo_sock::EmptyReq(), &res);
  if (!st.ok() || !res.success()) {
    Die(std::string(what) + " failed: " + st.error_message() + res.msg() +
        (res.errors_size() ? " - " + res.errors(0) : ""));
  }
}

}  // namespace

TunnelLab ReadTunnelLab(const std::string& dir) {
  std::map<std::string, std::string> vars;
  for (const std::string& line : Lines(ReadAll(dir + "/lab.env"))) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  TunnelLab lab{dir, vars["LAB_CLIENT_NS"], vars["LAB_PEER"],
                std::atoi(vars["LAB_DELAY_MS"].c_str())};
  if (lab.client_ns.empty() || lab.peer.empty()) {
    Die("no lab in " + dir + " (tests/support/tunnel-lab up makes one)");
  }
  return lab;
}

TunnelSamples MeasureRealTunnel(const TunnelLab& lab,
                                pb_kavo_sock::Kavo::Stub& svc, int warmup,
                                int cycles) {
  Pinger pinger(lab.client_ns, lab.peer);
  StreamReader<pb_kavo_sock::SockUpdateResponse> events(
      [&svc](grpc::ClientContext* ctx) {
        return svc.SockUpdates(ctx, pb_kavo_sock::EmptyReq());
      });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto next_event = [&events](const std::string& want) {
    auto ev = events.Next(std::chrono::seconds(20));
    if (!ev || ev->first.type() != want) Die("no \"" + want + "\" event");
  };

  TunnelSamples s;
  auto service_cycle = [&](bool keep) {
    int64_t t0 = NowNs();
    Call("Connect", svc, &pb_kavo_sock::Kavo::Stub::Connect);
    int64_t t_started = NowNs();
    int64_t t1 = pinger.FirstReply();
    next_event("connected");
    ExitWatch exit(LatestRun(lab));
    int64_t t2 = NowNs();
    Call("Disconnect", svc, &pb_kavo_sock::Kavo::Stub::Disconnect);
    int64_t t3 = exit.Wait();
    next_event("disconnected");
    if (keep) {
      s.connect.push_back(t1 - t0);
      s.started.push_back(t_started - t0);
      s.disconnect.push_back(t3 - t2);
    }
  };
  auto floor_cycle = [&](bool keep) {
    std::vector<std::string> args = LatestArgs(lab);
    int64_t t0 = NowNs();
    pid_t pid = Spawn(lab.dir + "/openvpn", args, {});
    int64_t t_started = NowNs();
    int64_t t1 = pinger.FirstReply();
    ExitWatch exit(pid);
    int64_t t2 = NowNs();
    if (kill(pid, SIGINT) != 0) Die("cannot interrupt the tunnel program");
    int64_t t3 = exit.Wait();
    if (!Exited(pid)) Die("the tunnel program was not reaped");
    if (keep) {
      s.connect_floor.push_back(t1 - t0);
      s.started_floor.push_back(t_started - t0);
      s.disconnect_floor.push_back(t3 - t2);
    }
  };

  // The service goes first in the first cycle: the floor replays its
  // command line.
  for (int i = 0; i < warmup + cycles; ++i) {
    const bool keep = i >= warmup;
    if (i % 2 == 0) {
      service_cycle(keep);
      floor_cycle(keep);
    } else {
      floor_cycle(keep);
      service_cycle(keep);
    }
  }
  return s;
}

}  // namespace kavo::bench
