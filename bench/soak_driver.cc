// soak-driver: drives the real service for a bounded time with many clients
// and injected faults, checks its invariants all along, and prints one
// table.
//
//   soak-driver [--minutes N | --seconds N] [--clients N] [--bin-dir DIR]
//               [--remote-deadline-ms MS] [--service-env NAME=VALUE]...
//               [--keep]
//
// It starts kavo-dev-api, a TCP proxy of its own in front of it, the tunnel
// stand-in as the tunnel program, and kavo-client-service, all on loopback.
// Clients call status, details, sign-in, sign-out, Connect and Disconnect
// at random; two status streams drop and reopen; on a schedule the remote
// API is stopped and restarted, the proxy stops answering, and tunnel
// programs exit by themselves, ignore the interrupt, or start a helper.
// Between faults the clients pause for a checkpoint: one Disconnect, then
// the tunnel programs must be gone and the events counted must match.
//
// Exit status: 0 when every invariant held, 1 when one broke (the first few
// are spelled out), 2 for a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/soak_proxy.h"
#include "bench/support.h"
#include "pb/client_sock.grpc.pb.h"

namespace kavo::bench {
namespace {

using ServiceStub = pb_kavo_sock::Kavo::Stub;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The remote call deadline the service is assumed to have when the run
// does not say (--remote-deadline-ms).
constexpr int kDefaultRemoteDeadlineMs = 30000;
// The service's grace period for a tunnel program that ignores the
// interrupt, and what a stop may take beyond it.
constexpr auto kKillGrace = 5s;
// What a call may take beyond the remote deadline before it counts as
// unanswered: a Connect may first have to stop the tunnel program that
// runs, which can take the grace period.
constexpr int kAnswerSlackMs = 10000;
constexpr auto kStopSlack = 3s;
// How long a checkpoint waits for the events to arrive.
constexpr auto kEventSettle = 3s;
// How long a helper of a tunnel program may outlive it (the sampling
// period and the service's clean-up).
constexpr int64_t kOrphanGraceNs = 1'500'000'000;
constexpr auto kSamplePeriod = 200ms;
constexpr size_t kViolationsShown = 12;

// ---------------------------------------------------------------------------
// Violations, kept in order.

class Violations {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    if (first_.size() < kViolationsShown) first_.push_back(what);
    std::fprintf(stderr, "soak: VIOLATION: %s\n", what.c_str());
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  std::vector<std::string> first() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::vector<std::string> first_;
};

Violations violations;

std::string Seconds(int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ns) / 1e9);
  return buf;
}

// ---------------------------------------------------------------------------
// Call outcomes by method.

struct MethodStats {
  int64_t ok = 0;
  int64_t failed = 0;  // a reply with success false
  std::map<grpc::StatusCode, int64_t> rpc_errors;
  int64_t max_ns = 0;
};

class CallStats {
 public:
  void Record(const std::string& method, const grpc::Status& st, bool success,
              int64_t ns) {
    std::lock_guard<std::mutex> lock(mu_);
    MethodStats& m = by_method_[method];
    if (!st.ok()) {
      ++m.rpc_errors[st.error_code()];
    } else if (success) {
      ++m.ok;
    } else {
      ++m.failed;
    }
    m.max_ns = std::max(m.max_ns, ns);
  }
  std::map<std::string, MethodStats> Snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return by_method_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, MethodStats> by_method_;
};

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "OTHER";
  }
}

// ---------------------------------------------------------------------------
// The service's output: counted line by line as it arrives, so that the
// driver knows how many events the service handed to a stream and how many
// of those sends failed, and sees any sanitizer report.

class ServiceLog {
 public:
  explicit ServiceLog(int fd, std::string keep_path)
      : fd_(fd), thread_([this, keep_path] { Read(keep_path); }) {}
  ~ServiceLog() { Join(); }

  // Ends the reader once the pipe has no writer left, or after `limit`.
  void Join(std::chrono::milliseconds limit = 3000ms) {
    if (!thread_.joinable()) return;
    give_up_ns_ = NowNs() + limit.count() * 1'000'000;
    thread_.join();
    close(fd_);
  }

  int64_t taken() const { return taken_; }
  int64_t send_errors() const { return send_errors_; }
  std::vector<std::string> SanitizerLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return sanitizer_;
  }
  std::vector<std::string> Tail() {
    std::lock_guard<std::mutex> lock(mu_);
    return {tail_.begin(), tail_.end()};
  }

 private:
  void Read(const std::string& keep_path) {
    FILE* keep =
        keep_path.empty() ? nullptr : std::fopen(keep_path.c_str(), "w");
    std::string carry;
    char buf[65536];
    for (;;) {
      if (NowNs() > give_up_ns_) break;
      pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      if (keep != nullptr) std::fwrite(buf, 1, static_cast<size_t>(n), keep);
      carry.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        Line(std::string_view(carry).substr(start, nl - start));
      }
      carry.erase(0, start);
    }
    if (!carry.empty()) Line(carry);
    if (keep != nullptr) std::fclose(keep);
  }

  void Line(std::string_view line) {
    if (line.find("rpc::SockUpdates() Message received on sockUpdates "
                  "channel") != std::string_view::npos) {
      ++taken_;
    }
    if (line.find("rpc::SockUpdates() error sending stream") !=
        std::string_view::npos) {
      ++send_errors_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    bool report = line.find("Sanitizer") != std::string_view::npos ||
                  line.find("runtime error:") != std::string_view::npos;
    if (report || (in_report_ && sanitizer_.size() < 60)) {
      in_report_ = in_report_ || report;
      if (sanitizer_.size() < 60) sanitizer_.emplace_back(line);
    }
    tail_.emplace_back(line.substr(0, 300));
    if (tail_.size() > 30) tail_.pop_front();
  }

  const int fd_;
  std::atomic<int64_t> give_up_ns_{INT64_MAX};
  std::atomic<int64_t> taken_{0};
  std::atomic<int64_t> send_errors_{0};
  std::mutex mu_;
  bool in_report_ = false;
  std::vector<std::string> sanitizer_;
  std::deque<std::string> tail_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The process table: tunnel stand-ins started in the run's directory.

struct Tunnels {
  std::vector<pid_t> programs;  // tunnel programs
  std::vector<pid_t> helpers;   // their helpers (parent is a stand-in)
  std::vector<pid_t> orphans;   // helpers whose tunnel program is gone
};

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) {
    return 0;
  }
  return ppid;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// Running stand-ins whose working directory is `dir` (zombies have no
// executable link and do not count). A helper names itself (see
// tunnel_standin.cc).
Tunnels ScanTunnels(const std::string& standin, const std::string& dir) {
  Tunnels t;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string base = "/proc/" + std::string(e->d_name);
      if (ReadLink(base + "/exe") != standin) continue;
      if (ReadLink(base + "/cwd") != dir) continue;
      // A helper renames itself just after the fork; until then its parent
      // tells it apart.
      if (Comm(pid) == "tunnel-helper" ||
          ReadLink("/proc/" + std::to_string(ParentOf(pid)) + "/exe") ==
              standin) {
        t.helpers.push_back(pid);
      } else {
        t.programs.push_back(pid);
      }
    }
    closedir(d);
  }
  for (pid_t pid : t.helpers) {
    pid_t parent = ParentOf(pid);
    if (std::find(t.programs.begin(), t.programs.end(), parent) ==
        t.programs.end()) {
      t.orphans.push_back(pid);
    }
  }
  return t;
}

bool WaitUntilTrue(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// Threads, open descriptors and RSS of a process.
struct Usage {
  long threads = -1;
  long fds = -1;
  long rss_kb = -1;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = readdir(d)) u.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return u;
}

// What the descriptors of a process are, by kind: "socket 12, pipe 4, ...".
std::string FdKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string target = ReadLink(dir + "/" + e->d_name);
      std::string kind = target.substr(0, target.find(':'));
      if (!kind.empty() && kind[0] == '/') kind = "file";
      ++kinds[kind.empty() ? "?" : kind];
    }
    closedir(d);
  }
  std::string out;
  for (auto& [kind, n] : kinds) {
    out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  }
  return out;
}

// The sockets of a process, by what they connect: "listening 1, local
// clients 2, remote API 3" (from /proc/net/tcp and /proc/net/tcp6: gRPC
// dials an IPv4 address on an IPv6 socket; `local_port` is the service's
// port, `api_port` the one it calls the remote API on). A socket in neither
// table (closed, or not TCP) counts as "closed or other".
std::string TcpPeers(pid_t pid, int local_port, int api_port) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string target = ReadLink(dir + "/" + e->d_name);
      if (target.rfind("socket:[", 0) == 0) {
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
    closedir(d);
  }
  std::map<std::string, int> kinds;
  std::set<std::string> seen;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      char local[64], remote[64];
      unsigned state = 0;
      char inode[32];
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line.c_str(), "%*s %63s %63s %x %*s %*s %*s %*s %*s %31s",
                      local, remote, &state, inode) != 4 ||
          inodes.count(inode) == 0 || !seen.insert(inode).second) {
        continue;
      }
      const int lport = static_cast<int>(
          std::strtol(std::strrchr(local, ':') + 1, nullptr, 16));
      const int rport = static_cast<int>(
          std::strtol(std::strrchr(remote, ':') + 1, nullptr, 16));
      if (state == 0x0A) {
        ++kinds["listening"];
      } else if (lport == local_port) {
        ++kinds["local clients"];
      } else if (rport == api_port) {
        ++kinds["remote API"];
      } else {
        ++kinds["other"];
      }
    }
  }
  if (inodes.size() > seen.size()) {
    kinds["closed or other"] = static_cast<int>(inodes.size() - seen.size());
  }
  std::string out;
  for (auto& [kind, n] : kinds) {
    out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

// ---------------------------------------------------------------------------
// A gate that lets the scheduler pause the clients between two calls.

class Gate {
 public:
  // Waits while paused; false once the run is over.
  bool Enter(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return !paused_ || stop; });
    if (stop || paused_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    cv_.notify_all();
  }
  // Stops new calls and waits up to `limit` for the calls under way.
  bool Pause(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    paused_ = true;
    return cv_.wait_for(lock, limit, [&] { return active_ == 0; });
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  int active_ = 0;
};

// ---------------------------------------------------------------------------
// Status streams.

struct StreamCounts {
  std::atomic<int64_t> connected{0};
  std::atomic<int64_t> disconnected{0};
  std::atomic<int64_t> opens{0};
  std::atomic<int64_t> drops{0};  // closed by the driver while open
  std::atomic<int64_t> ended{0};  // ended by the service
};

// ---------------------------------------------------------------------------
// The run.

struct Options {
  int64_t run_ns = 180'000'000'000;
  int clients = 16;
  int streams = 2;
  std::string bin_dir;
  int remote_deadline_ms = kDefaultRemoteDeadlineMs;
  bool deadline_given = false;
  std::string deadline_var = "KAVO_TEST_ONLY_REMOTE_DEADLINE_MS";
  std::vector<std::string> service_env;
  bool keep = false;
};

struct Fault {
  std::string name;
  int64_t at_ns = 0;    // since the start of the run
  int64_t took_ns = 0;  // until its checkpoint was done
};

class Soak {
 public:
  explicit Soak(Options o) : o_(std::move(o)) {}

  int Run();

 private:
  void StartService();
  void ClientLoop(int index);
  void StreamLoop(int index);
  void MonitorLoop();
  void Schedule();
  bool SleepUntil(int64_t t_ns);
  void Checkpoint(const std::string& after);
  void CheckEvents(const std::string& when);
  void SetTunnelMode(const std::string& mode);
  void CheckServiceAlive();
  grpc::Status Call(ServiceStub& stub, const std::string& method,
                    bool* success);
  void EndOfRun();
  void PrintTable();

  Options o_;
  std::string standin_, service_bin_, dev_api_bin_;
  std::string dir_;
  DevApi api_{};
  std::unique_ptr<Proxy> proxy_;
  pid_t service_pid_ = 0;
  int service_port_ = 0;
  int log_fd_ = -1;
  std::unique_ptr<ServiceLog> log_;
  std::atomic<bool> service_gone_{false};
  // Set when the driver itself ends the service.
  std::atomic<bool> ending_{false};

  int64_t t0_ = 0;
  int64_t call_deadline_ms_ = 0;
  std::atomic<bool> stop_clients_{false};
  std::atomic<bool> stop_streams_{false};
  std::atomic<bool> stop_monitor_{false};
  Gate gate_;
  CallStats calls_;
  std::vector<std::unique_ptr<StreamCounts>> streams_;
  std::mutex stream_mu_;
  std::condition_variable stream_cv_;

  // Monitor figures (written by the monitor thread, read after it ended,
  // except the atomics).
  Usage start_{}, peak_{}, end_{};
  std::string start_fd_kinds_;
  std::string end_fd_kinds_;  // with the service's sockets by peer
  std::atomic<long> peak_tunnels_{0};
  std::atomic<long> peak_helpers_{0};
  std::map<pid_t, int64_t> orphan_seen_;
  std::set<pid_t> orphan_reported_;
  long thread_bound_ = 0, fd_bound_ = 0;
  bool thread_bound_broken_ = false, fd_bound_broken_ = false;
  bool tunnels_broken_ = false;

  std::vector<Fault> faults_;
  std::vector<std::string> skipped_;
  std::vector<std::pair<std::string, size_t>> left_after_disconnect_;
  size_t left_after_end_ = 0;
  std::string end_note_;
  int64_t tunnel_starts_ = 0;
  int64_t tunnel_starts_unknown_ = 0;
  std::map<std::string, int64_t> reported_;
  int64_t written_events_ = 0;
};

void Soak::SetTunnelMode(const std::string& mode) {
  const std::string path = dir_ + "/tunnel-mode";
  if (mode.empty()) {
    std::filesystem::remove(path);
    return;
  }
  // Renamed into place, so that a stand-in never reads half a mode.
  std::ofstream(path + ".new") << mode << "\n";
  std::filesystem::rename(path + ".new", path);
}

void Soak::StartService() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  service_port_ = PickPort();
  SpawnOptions so;
  so.cwd = dir_;
  so.env_overrides = {"OVPN_PATH=" + standin_,
                      "CONF_PATH=" + dir_ + "/conf.ovpn",
                      "PORT=" + std::to_string(service_port_),
                      "KAVO_GUI_CLIENT_ADDR=127.0.0.1:1",
                      "API_RPC_SERVER=127.0.0.1",
                      "API_RPC_PORT=" + std::to_string(proxy_->port())};
  if (o_.deadline_given) {
    so.env_overrides.push_back(o_.deadline_var + "=" +
                               std::to_string(o_.remote_deadline_ms));
  }
  so.env_overrides.insert(so.env_overrides.end(), o_.service_env.begin(),
                          o_.service_env.end());
  so.env_removed = {"API_RPC_TLS"};
  so.stdout_fd = fds[1];
  so.stderr_fd = fds[1];
  service_pid_ = Spawn(service_bin_, {}, so);
  close(fds[1]);
  log_fd_ = fds[0];
  log_ = std::make_unique<ServiceLog>(
      log_fd_, o_.keep ? dir_ + "/service.log" : std::string());
  WaitReady(service_pid_, service_port_, "kavo-client-service", 30);
}

void Soak::CheckServiceAlive() {
  if (service_gone_ || ending_) return;
  int status = 0;
  if (waitpid(service_pid_, &status, WNOHANG) != service_pid_) return;
  Untrack(service_pid_);
  service_gone_ = true;
  stop_clients_ = true;
  gate_.Wake();
  std::string how = WIFSIGNALED(status)
                        ? "signal " + std::to_string(WTERMSIG(status))
                        : "status " + std::to_string(WEXITSTATUS(status));
  violations.Add("the service ended during the run (" + how + ") at " +
                 Seconds(NowNs() - t0_));
}

grpc::Status Soak::Call(ServiceStub& stub, const std::string& method,
                        bool* success) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(call_deadline_ms_));
  pb_kavo_sock::EmptyReq empty;
  pb_kavo_sock::StandardResponse res;
  grpc::Status st;
  *success = true;
  if (method == "IsLoggedIn") {
    pb_kavo_sock::IsLoggedInResponse r;
    st = stub.IsLoggedIn(&ctx, empty, &r);
  } else if (method == "GetConnectionDetails") {
    pb_kavo_sock::ConnectionDetailsResponse r;
    st = stub.GetConnectionDetails(&ctx, empty, &r);
    if (st.ok() && (r.data_free_allowance().total() != 10000 ||
                    r.data_free_allowance().used() != 1000)) {
      violations.Add("GetConnectionDetails answered other numbers");
    }
  } else if (method == "Login") {
    pb_kavo_sock::LoginReq req;
    req.set_username("demo@kavo.test");
    req.set_password("demo-password");
    st = stub.Login(&ctx, req, &res);
    *success = res.success();
  } else if (method == "Logout") {
    st = stub.Logout(&ctx, empty, &res);
    *success = res.success();
  } else if (method == "Connect") {
    st = stub.Connect(&ctx, empty, &res);
    *success = res.success();
  } else if (method == "Disconnect") {
    st = stub.Disconnect(&ctx, empty, &res);
    *success = res.success();
  }
  return st;
}

struct Weighted {
  const char* method;
  int weight;
};

// The mix of one client: mostly status, then tunnel and account calls.
constexpr Weighted kMix[] = {
    {"IsLoggedIn", 25}, {"GetConnectionDetails", 20},
    {"Connect", 20},    {"Disconnect", 18},
    {"Login", 13},      {"Logout", 4},
};

void Soak::ClientLoop(int index) {
  std::mt19937 rng(static_cast<unsigned>(NowNs()) + index * 7919u);
  int total = 0;
  for (const Weighted& w : kMix) total += w.weight;
  std::uniform_int_distribution<int> pick(0, total - 1);
  std::uniform_int_distribution<int> think_us(0, 10000);
  auto stub = pb_kavo_sock::Kavo::NewStub(Dial(service_port_));
  const int64_t end = t0_ + o_.run_ns;
  // Bounded in count as well as in time.
  for (int64_t n = 0; n < 10'000'000 && NowNs() < end && !stop_clients_; ++n) {
    if (!gate_.Enter(stop_clients_)) {
      if (stop_clients_) break;
      continue;
    }
    int r = pick(rng);
    const char* method = kMix[0].method;
    for (const Weighted& w : kMix) {
      if (r < w.weight) {
        method = w.method;
        break;
      }
      r -= w.weight;
    }
    bool success = false;
    const int64_t began = NowNs();
    grpc::Status st = Call(*stub, method, &success);
    const int64_t took = NowNs() - began;
    gate_.Leave();
    calls_.Record(method, st, success, took);
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      violations.Add(
          std::string(method) + " got no answer within " +
          std::to_string(call_deadline_ms_) + " ms (the remote call deadline " +
          std::to_string(o_.remote_deadline_ms) + " ms + " +
          std::to_string(kAnswerSlackMs) + " ms) at " + Seconds(began - t0_));
    }
    if (!st.ok()) CheckServiceAlive();
    usleep(static_cast<useconds_t>(think_us(rng)));
  }
}

void Soak::StreamLoop(int index) {
  StreamCounts& c = *streams_[static_cast<size_t>(index)];
  std::mt19937 rng(static_cast<unsigned>(NowNs()) + 104729u * index);
  std::uniform_int_distribution<int> life_ms(1000, 8000);
  std::uniform_int_distribution<int> gap_ms(0, 300);
  auto stub = pb_kavo_sock::Kavo::NewStub(Dial(service_port_));
  for (int round = 0; round < 100000 && !stop_streams_; ++round) {
    grpc::ClientContext ctx;
    auto reader = stub->SockUpdates(&ctx, pb_kavo_sock::EmptyReq());
    ++c.opens;
    std::atomic<bool> read_done{false};
    std::atomic<bool> dropped{false};
    const auto life = std::chrono::milliseconds(life_ms(rng));
    std::thread canceller([&] {
      std::unique_lock<std::mutex> lock(stream_mu_);
      stream_cv_.wait_for(lock, life,
                          [&] { return stop_streams_ || read_done; });
      if (!read_done) {
        dropped = true;
        ctx.TryCancel();
      }
    });
    pb_kavo_sock::SockUpdateResponse msg;
    while (reader->Read(&msg)) {
      if (msg.type() == "connected") {
        ++c.connected;
      } else if (msg.type() == "disconnected") {
        ++c.disconnected;
      } else {
        violations.Add("stream " + std::to_string(index + 1) +
                       " received an event of type \"" + msg.type() + "\"");
      }
      if (!msg.success()) {
        violations.Add("an event came with success false");
      }
    }
    {
      std::lock_guard<std::mutex> lock(stream_mu_);
      read_done = true;
      stream_cv_.notify_all();
    }
    canceller.join();
    reader->Finish();
    if (dropped) {
      ++c.drops;
    } else {
      ++c.ended;
      CheckServiceAlive();
      if (service_gone_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
  }
}

void Soak::MonitorLoop() {
  for (int64_t n = 0; n < 100'000'000 && !stop_monitor_; ++n) {
    CheckServiceAlive();
    if (service_gone_) break;
    Usage u = UsageOf(service_pid_);
    peak_.threads = std::max(peak_.threads, u.threads);
    peak_.fds = std::max(peak_.fds, u.fds);
    peak_.rss_kb = std::max(peak_.rss_kb, u.rss_kb);
    const std::string at = " at " + Seconds(NowNs() - t0_);
    if (u.threads > thread_bound_ && !thread_bound_broken_) {
      thread_bound_broken_ = true;
      violations.Add("the service ran " + std::to_string(u.threads) +
                     " threads, above the bound " +
                     std::to_string(thread_bound_) + at);
    }
    if (u.fds > fd_bound_ && !fd_bound_broken_) {
      fd_bound_broken_ = true;
      violations.Add("the service held " + std::to_string(u.fds) +
                     " descriptors, above the bound " +
                     std::to_string(fd_bound_) + at);
    }
    Tunnels t = ScanTunnels(standin_, dir_);
    peak_tunnels_ = std::max<long>(peak_tunnels_, t.programs.size());
    peak_helpers_ = std::max<long>(peak_helpers_, t.helpers.size());
    if (t.programs.size() > 1 && !tunnels_broken_) {
      tunnels_broken_ = true;
      violations.Add(std::to_string(t.programs.size()) +
                     " tunnel programs ran at once" + at);
    }
    const int64_t now = NowNs();
    for (pid_t pid : t.orphans) {
      auto [it, fresh] = orphan_seen_.emplace(pid, now);
      if (!fresh && now - it->second > kOrphanGraceNs &&
          orphan_reported_.insert(pid).second && orphan_reported_.size() <= 3) {
        violations.Add("a helper of a tunnel program (pid " +
                       std::to_string(pid) + ") outlived it by more than " +
                       Seconds(kOrphanGraceNs) + at);
      }
    }
    std::this_thread::sleep_for(kSamplePeriod);
  }
}

bool Soak::SleepUntil(int64_t t_ns) {
  while (NowNs() < t_ns) {
    if (service_gone_) return false;
    std::this_thread::sleep_for(50ms);
  }
  return !service_gone_;
}

// The events of the run so far, once the clients are paused and the tunnel
// programs gone. Every successful Connect started one tunnel program (a
// Connect answered with an RPC error may or may not have), which gives one
// "connected", and every tunnel program that ended gives one
// "disconnected". The service must have handed over exactly these (it logs
// each hand-over to a stream and each failed send); the streams must have
// received them, less at most one per stream dropped by the driver (a
// message can be on the wire when the driver cancels, which no server can
// know). A shortfall that a checkpoint reported is not reported again
// unless it changes.
void Soak::CheckEvents(const std::string& when) {
  auto snap = calls_.Snapshot();
  const MethodStats& c = snap["Connect"];
  int64_t unknown = 0;
  for (auto& [code, n] : c.rpc_errors) unknown += n;
  const int64_t lo = c.ok, hi = c.ok + unknown;
  const int64_t running =
      static_cast<int64_t>(ScanTunnels(standin_, dir_).programs.size());
  auto received = [&] {
    int64_t n = 0;
    for (auto& st : streams_) n += st->connected + st->disconnected;
    return n;
  };
  auto written = [&] { return log_->taken() - log_->send_errors(); };
  const auto until = Clock::now() + kEventSettle;
  while (Clock::now() < until &&
         (written() < 2 * lo - running || received() < written())) {
    std::this_thread::sleep_for(20ms);
  }
  int64_t drops = 0, conn = 0, disc = 0;
  for (auto& st : streams_) {
    drops += st->drops;
    conn += st->connected;
    disc += st->disconnected;
  }
  const int64_t w = written();
  tunnel_starts_ = lo;
  tunnel_starts_unknown_ = unknown;
  const std::string range =
      unknown == 0 ? std::to_string(lo)
                   : std::to_string(lo) + " to " + std::to_string(hi);
  auto report = [&](const std::string& key, int64_t value,
                    const std::string& what) {
    auto [it, fresh] = reported_.emplace(key, value);
    if (!fresh && it->second == value) return;
    it->second = value;
    violations.Add(when + ": " + what);
  };
  if (w < 2 * lo - running) {
    report("lost", 2 * lo - running - w,
           "the service handed " + std::to_string(w) +
               " events to streams, expected " +
               std::to_string(2 * lo - running) + " (" + range +
               " tunnel starts, " + std::to_string(running) +
               " still running): tunnel starts or ends without their event");
  }
  if (w > 2 * hi - running) {
    report("extra", w - (2 * hi - running),
           "the service handed " + std::to_string(w) +
               " events to streams, at most " +
               std::to_string(2 * hi - running) + " expected (" + range +
               " tunnel starts, " + std::to_string(running) +
               " still running)");
  }
  if (conn > hi) {
    report("connected", conn - hi,
           std::to_string(conn) + " \"connected\" received for " + range +
               " tunnel starts");
  }
  if (disc > hi - running) {
    report("disconnected", disc - (hi - running),
           std::to_string(disc) + " \"disconnected\" received for " +
               std::to_string(hi - running) + " tunnel ends at most");
  }
  if (conn + disc < w - drops) {
    report("transit", w - drops - conn - disc,
           "streams received " + std::to_string(conn + disc) + " of the " +
               std::to_string(w) + " events handed to them (" +
               std::to_string(drops) + " stream drops)");
  }
}

// Pauses the clients, asks for one Disconnect, and checks that no tunnel
// program is left and that the events add up.
void Soak::Checkpoint(const std::string& after) {
  if (service_gone_) return;
  if (!gate_.Pause(std::chrono::milliseconds(call_deadline_ms_ + 2000))) {
    violations.Add("checkpoint after " + after +
                   ": calls still under way after the call deadline");
  }
  auto stub = pb_kavo_sock::Kavo::NewStub(Dial(service_port_));
  bool success = false;
  grpc::Status st = Call(*stub, "Disconnect", &success);
  if (!st.ok() || !success) {
    violations.Add("checkpoint after " + after +
                   ": Disconnect failed: " + st.error_message());
  }
  const auto until = Clock::now() + kKillGrace + kStopSlack;
  Tunnels t;
  do {
    t = ScanTunnels(standin_, dir_);
    if (t.programs.empty() && t.helpers.empty()) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  left_after_disconnect_.emplace_back(after,
                                      t.programs.size() + t.helpers.size());
  if (!t.programs.empty() || !t.helpers.empty()) {
    violations.Add("checkpoint after " + after + ": " +
                   std::to_string(t.programs.size()) + " tunnel programs and " +
                   std::to_string(t.helpers.size()) + " helpers still ran " +
                   Seconds((kKillGrace + kStopSlack) / 1ns) +
                   " after a Disconnect");
    for (pid_t pid : t.programs) kill(pid, SIGKILL);
    for (pid_t pid : t.helpers) kill(pid, SIGKILL);
    WaitUntilTrue(
        [&] {
          Tunnels left = ScanTunnels(standin_, dir_);
          return left.programs.empty() && left.helpers.empty();
        },
        1000ms);
  }
  CheckEvents("checkpoint after " + after);
  gate_.Resume();
}

void Soak::Schedule() {
  const int64_t run = o_.run_ns;
  const int cycles = static_cast<int>(
      std::max<int64_t>(1, (run + 180'000'000'000 - 1) / 180'000'000'000));
  const int64_t cycle = run / cycles;
  const int64_t stall_ns =
      (static_cast<int64_t>(o_.remote_deadline_ms) + kAnswerSlackMs + 2000) *
      1'000'000;
  const bool stall_fits = stall_ns <= cycle * 4 / 10;
  if (!stall_fits) {
    skipped_.push_back(
        "API that stops answering: skipped, " + Seconds(stall_ns) +
        " (remote deadline + slack) does not fit in " + Seconds(cycle) +
        "; pass --remote-deadline-ms for a service with a shorter deadline");
  }
  for (int k = 0; k < cycles && !service_gone_; ++k) {
    const int64_t base = t0_ + k * cycle;
    auto at = [&](double f) { return base + static_cast<int64_t>(f * cycle); };
    // A fault that starts late (an earlier checkpoint took long) still
    // lasts its whole window; one that would start after the clients
    // stopped is left out.
    auto fault = [&](const std::string& name, double from, double to,
                     const std::function<void()>& begin,
                     const std::function<void()>& finish) {
      if (!SleepUntil(at(from))) return;
      const int64_t window = at(to) - at(from);
      if (NowNs() + window > t0_ + o_.run_ns) {
        skipped_.push_back(name +
                           ": not reached (the checkpoints before it "
                           "took the time)");
        return;
      }
      Fault f{name, NowNs() - t0_, 0};
      std::fprintf(stderr, "soak: %s at %s\n", name.c_str(),
                   Seconds(f.at_ns).c_str());
      begin();
      SleepUntil(NowNs() + window);
      finish();
      Checkpoint(name);
      f.took_ns = NowNs() - t0_ - f.at_ns;
      faults_.push_back(f);
    };
    fault(
        "nothing (steady load)", 0.03, 0.05, [] {}, [] {});
    fault(
        "tunnel programs exit by themselves", 0.08, 0.16,
        [&] { SetTunnelMode("exit 300"); }, [&] { SetTunnelMode(""); });
    fault(
        "remote API stopped and restarted", 0.22, 0.26,
        [&] { Stop(api_.pid, SIGTERM, 5); },
        [&] { api_ = StartDevApi(dev_api_bin_, api_.port); });
    fault(
        "tunnel programs ignore the interrupt", 0.32, 0.40,
        [&] { SetTunnelMode("ignore"); }, [&] { SetTunnelMode(""); });
    if (stall_fits) {
      fault(
          "remote API stops answering", 0.46,
          0.46 + static_cast<double>(stall_ns) / static_cast<double>(cycle),
          [&] { proxy_->SetStalled(true); },
          [&] { proxy_->SetStalled(false); });
    }
    fault(
        "tunnel programs start a helper", 0.90, 0.96,
        [&] { SetTunnelMode("child"); }, [&] { SetTunnelMode(""); });
  }
}

// After the clients: the last checkpoint, then the service is asked to end
// while a tunnel runs, and nothing of the tunnel may stay behind.
void Soak::EndOfRun() {
  if (service_gone_) return;
  Checkpoint("the run");
  // Closed connections and ended tunnels take the service a moment to
  // release.
  const long end_threads_bound = start_.threads + 16;
  const long end_fds_bound = start_.fds + 16;
  WaitUntilTrue(
      [&] {
        end_ = UsageOf(service_pid_);
        return end_.threads <= end_threads_bound && end_.fds <= end_fds_bound;
      },
      3000ms);
  end_fd_kinds_ = FdKinds(service_pid_) + "; sockets: " +
                  TcpPeers(service_pid_, service_port_, proxy_->port());
  if (end_.threads > end_threads_bound) {
    violations.Add("at the end the service still ran " +
                   std::to_string(end_.threads) + " threads (" +
                   std::to_string(start_.threads) + " at the start)");
  }
  if (end_.fds > end_fds_bound) {
    violations.Add("at the end the service still held " +
                   std::to_string(end_.fds) + " descriptors (" +
                   std::to_string(start_.fds) + " at the start; now " +
                   FdKinds(service_pid_) + "; its TCP sockets: " +
                   TcpPeers(service_pid_, service_port_, proxy_->port()) + ")");
  }

  // One more tunnel, then SIGTERM to the service.
  auto stub = pb_kavo_sock::Kavo::NewStub(Dial(service_port_));
  bool success = false;
  Call(*stub, "Login", &success);
  grpc::Status st = Call(*stub, "Connect", &success);
  if (st.ok() && success) {
    WaitUntilTrue([&] { return !ScanTunnels(standin_, dir_).programs.empty(); },
                  2s);
  }
  stub.reset();
  // The streams stay open: a service that hands over "disconnected" while
  // it ends finds one to take it.
  ending_ = true;
  kill(service_pid_, SIGTERM);
  const auto until = Clock::now() + kKillGrace + kStopSlack;
  int status = 0;
  bool ended = false;
  while (Clock::now() < until) {
    if (waitpid(service_pid_, &status, WNOHANG) == service_pid_) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    violations.Add("the service did not end within " +
                   Seconds((kKillGrace + kStopSlack) / 1ns) + " of SIGTERM");
    kill(service_pid_, SIGKILL);
    waitpid(service_pid_, &status, 0);
  }
  Untrack(service_pid_);
  service_gone_ = true;
  end_note_ = ended
                  ? (WIFSIGNALED(status)
                         ? "ended by signal " + std::to_string(WTERMSIG(status))
                         : "exited " + std::to_string(WEXITSTATUS(status)))
                  : "killed";
  // A tunnel program's stop may take the grace period.
  Tunnels t;
  const auto gone_by = Clock::now() + kKillGrace + kStopSlack;
  do {
    t = ScanTunnels(standin_, dir_);
    if (t.programs.empty() && t.helpers.empty()) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < gone_by);
  left_after_end_ = t.programs.size() + t.helpers.size();
  if (left_after_end_ > 0) {
    violations.Add(std::to_string(left_after_end_) +
                   " tunnel programs and helpers outlived the service");
  }
}

void Soak::PrintTable() {
  std::printf("\n== calls (%d clients, %s)\n", o_.clients,
              Seconds(o_.run_ns).c_str());
  std::printf("%-22s %10s %10s %10s  %s\n", "method", "ok", "failure", "max",
              "RPC errors by code");
  for (auto& [method, m] : calls_.Snapshot()) {
    std::string errors;
    for (auto& [code, n] : m.rpc_errors) {
      errors += std::string(errors.empty() ? "" : ", ") + CodeName(code) + " " +
                std::to_string(n);
    }
    std::printf("%-22s %10lld %10lld %8.0fms  %s\n", method.c_str(),
                static_cast<long long>(m.ok), static_cast<long long>(m.failed),
                static_cast<double>(m.max_ns) / 1e6,
                errors.empty() ? "-" : errors.c_str());
  }

  std::printf("\n== events\n");
  std::printf("%-10s %10s %13s %7s %7s %7s\n", "stream", "connected",
              "disconnected", "opens", "drops", "ended");
  int64_t conn = 0, disc = 0;
  for (size_t i = 0; i < streams_.size(); ++i) {
    StreamCounts& s = *streams_[i];
    conn += s.connected;
    disc += s.disconnected;
    std::printf("%-10zu %10lld %13lld %7lld %7lld %7lld\n", i + 1,
                static_cast<long long>(s.connected.load()),
                static_cast<long long>(s.disconnected.load()),
                static_cast<long long>(s.opens.load()),
                static_cast<long long>(s.drops.load()),
                static_cast<long long>(s.ended.load()));
  }
  std::printf("%-10s %10lld %13lld\n", "received", static_cast<long long>(conn),
              static_cast<long long>(disc));
  const std::string plus =
      tunnel_starts_unknown_ == 0
          ? ""
          : " + up to " + std::to_string(tunnel_starts_unknown_);
  std::printf(
      "%-10s %10s %13s   (one per successful Connect, one per "
      "tunnel end)\n",
      "expected", (std::to_string(tunnel_starts_) + plus).c_str(),
      (std::to_string(tunnel_starts_) + plus).c_str());
  std::printf(
      "handed to streams by the service: %lld, sends that failed: %lld\n",
      static_cast<long long>(log_->taken()),
      static_cast<long long>(log_->send_errors()));

  std::printf("\n== tunnel programs\n");
  std::printf(
      "started (successful Connects): %lld%s; stand-in start stamps: "
      "%zu; most at once: %ld (helpers: %ld)\n",
      static_cast<long long>(tunnel_starts_), plus.c_str(),
      CountLines(dir_ + "/tunnel-starts"), peak_tunnels_.load(),
      peak_helpers_.load());
  for (auto& [after, n] : left_after_disconnect_) {
    std::printf(
        "left running %s after the Disconnect of the checkpoint "
        "after %s: %zu\n",
        Seconds((kKillGrace + kStopSlack) / 1ns).c_str(), after.c_str(), n);
  }
  std::printf("left running after the service ended (%s): %zu\n",
              end_note_.c_str(), left_after_end_);

  std::printf("\n== the service\n");
  std::printf("%-12s %8s %8s %8s %8s\n", "", "start", "peak", "end", "bound");
  std::printf("%-12s %8ld %8ld %8ld %8ld\n", "threads", start_.threads,
              peak_.threads, end_.threads, thread_bound_);
  std::printf("%-12s %8ld %8ld %8ld %8ld\n", "descriptors", start_.fds,
              peak_.fds, end_.fds, fd_bound_);
  std::printf("%-12s %8.1f %8.1f %8.1f %8s\n", "RSS MiB",
              static_cast<double>(start_.rss_kb) / 1024,
              static_cast<double>(peak_.rss_kb) / 1024,
              static_cast<double>(end_.rss_kb) / 1024, "-");
  std::printf("descriptors at the start: %s\n", start_fd_kinds_.c_str());
  if (!end_fd_kinds_.empty()) {
    std::printf("descriptors at the end: %s\n", end_fd_kinds_.c_str());
  }
  std::vector<std::string> report = log_->SanitizerLines();
  std::printf("sanitizer report: %s\n", report.empty() ? "none" : "YES");
  for (size_t i = 0; i < report.size() && i < 20; ++i) {
    std::printf("  %s\n", report[i].c_str());
  }

  std::printf("\n== faults\n");
  for (const Fault& f : faults_) {
    std::printf("%-40s at %8s, with its checkpoint %s\n", f.name.c_str(),
                Seconds(f.at_ns).c_str(), Seconds(f.took_ns).c_str());
  }
  for (const std::string& s : skipped_) std::printf("%s\n", s.c_str());
  std::printf("remote call deadline assumed: %d ms (%s)\n",
              o_.remote_deadline_ms,
              o_.deadline_given ? ("passed as " + o_.deadline_var).c_str()
                                : "the service's default");

  const int n = violations.count();
  std::printf("\n== invariants: %s\n", n == 0 ? "all held" : "BROKEN");
  if (n > 0) {
    std::printf("%d violations; the first:\n", n);
    for (const std::string& v : violations.first()) {
      std::printf("  - %s\n", v.c_str());
    }
  }
}

int Soak::Run() {
  SetProgramName("soak");
  standin_ = std::filesystem::canonical(o_.bin_dir + "/tunnel-standin");
  service_bin_ = o_.bin_dir + "/kavo-client-service";
  dev_api_bin_ = o_.bin_dir + "/kavo-dev-api";
  for (const std::string& p : {standin_, service_bin_, dev_api_bin_}) {
    if (access(p.c_str(), X_OK) != 0) Die("missing program " + p);
  }
  dir_ = std::filesystem::canonical(MakeTempDir());
  call_deadline_ms_ = o_.remote_deadline_ms + kAnswerSlackMs;

  api_ = StartDevApi(dev_api_bin_);
  proxy_ = std::make_unique<Proxy>(api_.port);
  StartService();
  std::this_thread::sleep_for(300ms);
  start_ = UsageOf(service_pid_);
  start_fd_kinds_ = FdKinds(service_pid_);
  peak_ = start_;
  // What is open at most: a call per client, the streams, one tunnel (and
  // its stop), the checkpoint's client. Four threads and eight descriptors
  // each, beyond what the idle service holds, is generous.
  const long open = o_.clients + o_.streams + 4;
  thread_bound_ = start_.threads + 4 * open + 16;
  fd_bound_ = start_.fds + 8 * open + 32;

  std::fprintf(stderr,
               "soak: %d clients, %d streams, %s; service on port %d, API "
               "behind a proxy on port %d; working directory %s\n",
               o_.clients, o_.streams, Seconds(o_.run_ns).c_str(),
               service_port_, proxy_->port(), dir_.c_str());
  t0_ = NowNs();
  for (int i = 0; i < o_.streams; ++i) {
    streams_.push_back(std::make_unique<StreamCounts>());
  }
  std::thread monitor([this] { MonitorLoop(); });
  std::vector<std::thread> streams, clients;
  for (int i = 0; i < o_.streams; ++i) {
    streams.emplace_back([this, i] { StreamLoop(i); });
  }
  for (int i = 0; i < o_.clients; ++i) {
    clients.emplace_back([this, i] { ClientLoop(i); });
  }
  Schedule();
  SleepUntil(t0_ + o_.run_ns);
  stop_clients_ = true;
  gate_.Wake();
  for (std::thread& t : clients) t.join();
  EndOfRun();
  stop_streams_ = true;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    stream_cv_.notify_all();
  }
  for (std::thread& t : streams) t.join();
  stop_monitor_ = true;
  monitor.join();

  // Nothing of the run stays behind.
  Tunnels left = ScanTunnels(standin_, dir_);
  for (pid_t pid : left.programs) kill(pid, SIGKILL);
  for (pid_t pid : left.helpers) kill(pid, SIGKILL);
  proxy_.reset();
  Stop(api_.pid);
  KillAllChildren();
  log_->Join();

  PrintTable();
  if (o_.keep) {
    std::printf("\nworking directory kept: %s\n", dir_.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::fflush(stdout);
  return violations.count() == 0 && log_->SanitizerLines().empty() ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: soak-driver [--minutes N | --seconds N] [--clients N] "
               "[--bin-dir DIR]\n"
               "                   [--remote-deadline-ms MS] "
               "[--remote-deadline-var NAME]\n"
               "                   [--service-env NAME=VALUE]... [--keep]\n");
  return 2;
}

int Main(int argc, char** argv) {
  Options o;
  o.bin_dir = SelfDir();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    auto number = [&](double lo, double hi) {
      char* end = nullptr;
      double v = std::strtod(argv[++i], &end);
      if (*end != '\0' || v < lo || v > hi) {
        std::exit(Usage());
      }
      return v;
    };
    if (a == "--minutes" && has_value) {
      o.run_ns = static_cast<int64_t>(number(0.05, 24 * 60) * 60e9);
    } else if (a == "--seconds" && has_value) {
      o.run_ns = static_cast<int64_t>(number(3, 24 * 3600) * 1e9);
    } else if (a == "--clients" && has_value) {
      o.clients = static_cast<int>(number(1, 256));
    } else if (a == "--bin-dir" && has_value) {
      o.bin_dir = argv[++i];
    } else if (a == "--remote-deadline-ms" && has_value) {
      o.remote_deadline_ms = static_cast<int>(number(100, 600000));
      o.deadline_given = true;
    } else if (a == "--remote-deadline-var" && has_value) {
      o.deadline_var = argv[++i];
    } else if (a == "--service-env" && has_value) {
      std::string kv = argv[++i];
      if (kv.find('=') == std::string::npos) return Usage();
      o.service_env.push_back(kv);
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return Usage();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnFatalSignal);
  signal(SIGTERM, OnFatalSignal);
  signal(SIGHUP, OnFatalSignal);
  Soak soak(std::move(o));
  int rc = soak.Run();
  // No exit handlers: the framework's threads may still be running.
  std::_Exit(rc);
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Main(argc, argv); }
