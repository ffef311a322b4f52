// load-driver: measures the service against a floor server in one run.
//
//   load-driver [--bin-dir DIR] [--json FILE] [--micro FILE] [--quick]
//               [--wrap-service CMD] [--wrap-floor CMD]
//
// Starts kavo-dev-api, kavo-client-service and floor-server from DIR
// (default: the directory of this program) on loopback ports, measures
// start-up, memory, unary latency, throughput, Connect, status-event and
// Disconnect latency, and prints one table of service, floor and their
// ratio. --micro merges the JSON of kavo_micro_bench into the table;
// --json writes every figure; --quick runs small counts (a smoke test, not a
// measurement). --wrap-service / --wrap-floor run the long-lived service or
// floor under a command, split at spaces (a profiler such as
// "valgrind --tool=callgrind"); their figures are then not comparable.
//
// Every child's standard output and standard error go to /dev/null, so the
// service's log lines cost their formatting and a write(2) to /dev/null.
// Every wait is bounded; every loop is bounded in count and in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/floor.grpc.pb.h"
#include "exchange/exchange.h"
#include "nlohmann/json.hpp"
#include "pb/client_sock.grpc.pb.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "platform/file.h"
#include "profile/profile.h"

extern char** environ;

namespace kavo::bench {
namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Counts. Each phase is also bounded in time (kPhaseLimit).

struct Counts {
  int startups = 20;           // per program
  int warm_calls = 10000;      // calls between the two memory readings
  int unary_calls = 20000;     // per method, sequential
  int unary_block = 1000;      // calls per method before switching method
  double throughput_s = 1.5;   // per (server, concurrency) window
  int throughput_rounds = 2;   // windows per (server, concurrency)
  int connects = 200;          // Connect/Disconnect cycles
  int items_per_connect = 10;  // floor streamed items per cycle
};

constexpr Counts kQuick{.startups = 3,
                        .warm_calls = 500,
                        .unary_calls = 1000,
                        .unary_block = 250,
                        .throughput_s = 0.3,
                        .throughput_rounds = 1,
                        .connects = 10,
                        .items_per_connect = 5};

constexpr auto kPhaseLimit = std::chrono::seconds(60);
constexpr auto kCallDeadline = std::chrono::seconds(10);

// ---------------------------------------------------------------------------
// Clock and samples.

// CLOCK_MONOTONIC, the clock the floor server and the tunnel stand-in stamp
// with, so that stamps from other processes compare with ours.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Child processes. Every started child is recorded in a fixed table of
// atomics, so that both an error exit and a signal handler (which may take
// no lock) can end the children still running.

constexpr int kMaxChildren = 64;
std::atomic<pid_t> children[kMaxChildren];

void Track(pid_t pid) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
  kill(pid, SIGKILL);  // cannot happen: at most a handful run at once
}

void Untrack(pid_t pid) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// Async-signal-safe.
void KillAllChildren() {
  for (std::atomic<pid_t>& slot : children) {
    pid_t pid = slot.exchange(0);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

void OnFatalSignal(int sig) {
  KillAllChildren();
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "load-driver: %s\n", message.c_str());
  KillAllChildren();
  // No exit handlers: the framework's threads may still be running.
  std::fflush(stdout);
  std::_Exit(1);
}

class Samples {
 public:
  void Add(int64_t ns) { ns_.push_back(ns); }
  size_t size() const { return ns_.size(); }
  // Nearest-rank percentile, in nanoseconds; NaN when empty.
  double Percentile(double p) {
    if (ns_.empty()) return NAN;
    std::sort(ns_.begin(), ns_.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * ns_.size()));
    rank = std::clamp<size_t>(rank, 1, ns_.size());
    return static_cast<double>(ns_[rank - 1]);
  }

 private:
  std::vector<int64_t> ns_;
};

// ---------------------------------------------------------------------------
// Starting and stopping children.

struct SpawnOptions {
  std::string cwd;                         // empty: ours
  std::vector<std::string> env_overrides;  // "NAME=value"
  std::vector<std::string> env_removed;    // names
  int stdout_fd = -1;                      // -1: /dev/null
};

// The environment for a child: ours, without proxies (everything here is
// loopback) and the removed names, with the overrides.
std::vector<std::string> ChildEnvironment(const SpawnOptions& o) {
  std::vector<std::string> removed = o.env_removed;
  for (const char* proxy :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "grpc_proxy",
        "all_proxy", "ALL_PROXY"}) {
    removed.push_back(proxy);
  }
  for (const std::string& kv : o.env_overrides) {
    removed.push_back(kv.substr(0, kv.find('=')));
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (std::find(removed.begin(), removed.end(), name) == removed.end()) {
      env.push_back(kv);
    }
  }
  env.insert(env.end(), o.env_overrides.begin(), o.env_overrides.end());
  return env;
}

// Starts `path` with `args` (a name without a slash is looked up in PATH);
// returns after the exec (glibc's posix_spawn waits for it). Standard input
// and error are /dev/null.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const SpawnOptions& o) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (o.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, o.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!o.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
  }
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = ChildEnvironment(o);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(),
                         envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) Die("start " + path + ": " + std::strerror(err));
  Track(pid);
  return pid;
}

// Signals `pid` and reaps it, escalating to SIGKILL after `grace_s`
// seconds.
void Stop(pid_t pid, int sig = SIGTERM, int grace_s = 2) {
  kill(pid, sig);
  const int64_t give_up = NowNs() + grace_s * int64_t{1'000'000'000};
  int status;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (NowNs() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(1000);
  }
  Untrack(pid);
}

bool Exited(pid_t pid) {
  int status;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  Untrack(pid);
  return true;
}

// Resident set size of `pid` in KiB, from /proc.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string MakeTempDir() {
  std::string base =
      std::filesystem::temp_directory_path().string() + "/kavo-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr)
    Die("mkdtemp: " + std::string(std::strerror(errno)));
  return base;
}

// ---------------------------------------------------------------------------
// Ports and readiness.

// A free port below the system's ephemeral range (in 20000-32000 when the
// range allows), found by binding and releasing it. Ports handed out in
// this run are not handed out again.
int PickPort() {
  static std::set<int> used;
  static std::mt19937 rng(static_cast<unsigned>(NowNs()));
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  const int hi = std::min(32000, low) - 1;
  const int lo = std::min(20000, hi - 1000);
  std::uniform_int_distribution<int> pick(lo, hi);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rng);
    if (used.count(port)) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) {
      used.insert(port);
      return port;
    }
  }
  Die("no free port below the ephemeral range");
}

// One readiness probe: true when 127.0.0.1:port accepted a connection from
// a socket other than itself. A connect to a port nobody listens on can
// succeed by connecting the socket to itself (simultaneous open, when the
// port is in the ephemeral range); that socket would hold the port, so it
// is rejected and closed.
bool Probe(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    sockaddr_in local = {}, peer = {};
    socklen_t llen = sizeof local, plen = sizeof peer;
    ok = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 &&
         getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
         !(local.sin_port == peer.sin_port &&
           local.sin_addr.s_addr == peer.sin_addr.s_addr);
  }
  close(fd);
  return ok;
}

// Probes every 100 us until the port accepts, the child exits or
// `limit_s` seconds pass. Returns the time of the successful probe.
int64_t WaitReady(pid_t pid, int port, const std::string& what,
                  int limit_s = 10) {
  const int64_t give_up = NowNs() + limit_s * int64_t{1'000'000'000};
  for (;;) {
    if (Probe(port)) return NowNs();
    if (Exited(pid)) Die(what + " exited before it listened");
    if (NowNs() > give_up) Die(what + " did not listen in time");
    usleep(100);
  }
}

// ---------------------------------------------------------------------------
// The programs.

struct Programs {
  std::string service, dev_api, floor, standin;
  // Commands the long-lived service and floor run under (a profiler), or
  // empty. Start-up is always measured without them.
  std::vector<std::string> service_wrapper, floor_wrapper;
};

// Runs `program` with `args`, under `wrapper` when there is one.
pid_t SpawnWrapped(const std::vector<std::string>& wrapper,
                   const std::string& program, std::vector<std::string> args,
                   const SpawnOptions& o) {
  if (wrapper.empty()) return Spawn(program, args, o);
  std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return Spawn(wrapper[0], all, o);
}

std::vector<std::string> SplitWords(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

struct DevApi {
  pid_t pid;
  int port;
};

DevApi StartDevApi(const Programs& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  SpawnOptions o;
  o.stdout_fd = fds[1];
  pid_t pid = Spawn(p.dev_api, {"--port", "0"}, o);
  close(fds[1]);
  std::string out;
  const int64_t give_up = NowNs() + 10'000'000'000;
  while (out.find('\n') == std::string::npos) {
    if (NowNs() > give_up) Die("kavo-dev-api did not report its port");
    pollfd pfd = {fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) Die("kavo-dev-api ended before it listened");
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  size_t colon = out.rfind(':');
  int port = std::atoi(out.c_str() + colon + 1);
  if (port <= 0) Die("cannot read the port of kavo-dev-api");
  return {pid, port};
}

struct ServiceProcess {
  pid_t pid;
  int port;
  std::string dir;
};

// Starts the service in a fresh directory (so with an empty store).
ServiceProcess StartService(const Programs& p, int api_port,
                            bool wrapped = false) {
  ServiceProcess s;
  s.dir = MakeTempDir();
  s.port = PickPort();
  SpawnOptions o;
  o.cwd = s.dir;
  o.env_overrides = {"OVPN_PATH=" + p.standin,
                     "CONF_PATH=" + s.dir + "/conf.ovpn",
                     "PORT=" + std::to_string(s.port),
                     "KAVO_GUI_CLIENT_ADDR=127.0.0.1:1",
                     "API_RPC_SERVER=127.0.0.1",
                     "API_RPC_PORT=" + std::to_string(api_port)};
  o.env_removed = {"API_RPC_TLS"};
  s.pid = SpawnWrapped(wrapped ? p.service_wrapper : std::vector<std::string>{},
                       p.service, {}, o);
  return s;
}

struct FloorProcess {
  pid_t pid;
  int port;
};

FloorProcess StartFloor(const Programs& p, bool wrapped = false) {
  FloorProcess f;
  f.port = PickPort();
  f.pid = SpawnWrapped(wrapped ? p.floor_wrapper : std::vector<std::string>{},
                       p.floor, {std::to_string(f.port)}, {});
  return f;
}

// ---------------------------------------------------------------------------
// gRPC clients.

// A channel of its own (no subchannel shared with other channels), so that
// each client of the throughput runs has its own connection. No proxy.
std::shared_ptr<grpc::Channel> Dial(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                      grpc::InsecureChannelCredentials(), args);
  if (!ch->WaitForConnected(std::chrono::system_clock::now() +
                            std::chrono::seconds(10))) {
    Die("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  return ch;
}

void SetDeadline(grpc::ClientContext* ctx) {
  ctx->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
}

using ServiceStub = pb_kavo_sock::Kavo::Stub;
using FloorStub = kavo_bench::Floor::Stub;
using ApiStub = pb::Kavo::Stub;

bool CallIsLoggedIn(ServiceStub& stub) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx);
  pb_kavo_sock::EmptyReq req;
  pb_kavo_sock::IsLoggedInResponse res;
  return stub.IsLoggedIn(&ctx, req, &res).ok();
}

bool CallGetConnectionDetails(ServiceStub& stub) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx);
  pb_kavo_sock::EmptyReq req;
  pb_kavo_sock::ConnectionDetailsResponse res;
  return stub.GetConnectionDetails(&ctx, req, &res).ok();
}

bool CallEcho(FloorStub& stub) {
  grpc::ClientContext ctx;
  SetDeadline(&ctx);
  kavo_bench::Blob req, res;
  return stub.Echo(&ctx, req, &res).ok();
}

// Reads a server stream on a thread of its own and queues what arrives with
// its receive time.
template <typename Msg>
class StreamReader {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReader<Msg>>(
      grpc::ClientContext*)>;

  explicit StreamReader(const Open& open) {
    reader_ = open(&ctx_);
    thread_ = std::thread([this] {
      Msg msg;
      while (reader_->Read(&msg)) {
        int64_t now = NowNs();
        std::lock_guard<std::mutex> lock(mu_);
        queue_.emplace_back(msg, now);
        cv_.notify_one();
      }
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_one();
    });
  }

  ~StreamReader() {
    ctx_.TryCancel();
    thread_.join();
  }

  // The next message and its receive time, or nothing after `timeout`.
  std::optional<std::pair<Msg, int64_t>> Next(
      std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout,
                      [this] { return !queue_.empty() || ended_; }) ||
        queue_.empty()) {
      return std::nullopt;
    }
    auto front = std::move(queue_.front());
    queue_.pop_front();
    return front;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<Msg>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Msg, int64_t>> queue_;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// The figures.

struct Figures {
  Samples startup_service, startup_floor;
  long rss_start_service = 0, rss_start_floor = 0;
  long rss_warm_service = 0, rss_warm_floor = 0;
  long rss_end_service = 0, rss_end_floor = 0;
  Samples is_logged_in, get_details, echo;
  double tput_service[2] = {0, 0}, tput_floor[2] = {0, 0};
  Samples connect, connect_floor, connect_floor_no_spawn;
  Samples event_from_start, event_from_reply;
  Samples item_from_handover, item_from_reply;
  Samples disconnect;
};

constexpr int kConcurrency[2] = {4, 16};

void MeasureStartup(const Programs& p, int api_port, const Counts& n,
                    Figures* f) {
  const auto until = std::chrono::steady_clock::now() + kPhaseLimit;
  for (int i = 0; i < n.startups && std::chrono::steady_clock::now() < until;
       ++i) {
    // Alternate which program goes first, so that neither always runs
    // just after the other's teardown.
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        int64_t t0 = NowNs();
        ServiceProcess s = StartService(p, api_port);
        f->startup_service.Add(WaitReady(s.pid, s.port, "kavo-client-service") -
                               t0);
        Stop(s.pid);
        std::error_code ec;
        std::filesystem::remove_all(s.dir, ec);
      } else {
        int64_t t0 = NowNs();
        FloorProcess fl = StartFloor(p);
        f->startup_floor.Add(WaitReady(fl.pid, fl.port, "floor-server") - t0);
        Stop(fl.pid);
      }
    }
  }
}

// `calls` sequential calls, in blocks, round robin over the methods; each
// call's round trip goes to its method's samples.
void MeasureUnary(
    const std::vector<std::pair<std::function<bool()>, Samples*>>& methods,
    int calls, int block) {
  const auto until = std::chrono::steady_clock::now() + kPhaseLimit;
  for (int done = 0; done < calls && std::chrono::steady_clock::now() < until;
       done += block) {
    for (const auto& [call, samples] : methods) {
      for (int i = 0; i < block; ++i) {
        int64_t t0 = NowNs();
        if (!call()) Die("a unary call failed");
        int64_t t1 = NowNs();
        if (samples != nullptr) samples->Add(t1 - t0);
      }
    }
  }
}

// Calls per second of `clients` clients, each on its own connection, each
// calling as fast as its replies come back for `seconds`.
template <typename Stub>
double Throughput(int port, int clients, double seconds,
                  const std::function<bool(Stub&)>& call,
                  std::unique_ptr<Stub> (*new_stub)(
                      const std::shared_ptr<grpc::ChannelInterface>&,
                      const grpc::StubOptions&)) {
  std::vector<std::unique_ptr<Stub>> stubs;
  for (int i = 0; i < clients; ++i) {
    stubs.push_back(new_stub(Dial(port), grpc::StubOptions()));
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> total{0};
  std::latch start(clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call(*stubs[i])) {
          failed = true;
          break;
        }
        ++mine;
      }
      total += mine;
    });
  }
  start.arrive_and_wait();
  int64_t t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  int64_t t1 = NowNs();
  if (failed) Die("a call failed during the throughput run");
  return static_cast<double>(total) * 1e9 / static_cast<double>(t1 - t0);
}

// Lines in `path` (the tunnel stand-in's start stamps), waiting up to two
// seconds for there to be `want` of them.
std::vector<int64_t> ReadStamps(const std::string& path, size_t want) {
  const int64_t give_up = NowNs() + 2'000'000'000;
  for (;;) {
    std::vector<int64_t> stamps;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) stamps.push_back(std::atoll(line.c_str()));
    }
    if (stamps.size() >= want || NowNs() > give_up) return stamps;
    usleep(1000);
  }
}

struct ConnectFloor {
  std::unique_ptr<ApiStub> api;
  std::string jwt;
  std::string dir;
};

// One connect as cheaply as it can be done: a key pair, the remote call,
// key agreement and decryption, the profile check, the profile file written
// as the service writes it (the same atomic, owner-only replacement), then
// the start of the tunnel program. Returns the time before the program's
// start; *total gets the whole.
int64_t FloorConnect(const Programs& p, ConnectFloor& cf, int64_t* total) {
  int64_t t0 = NowNs();
  absl::StatusOr<exchange::KeyPair> pair = exchange::GenerateKeyPair();
  if (!pair.ok()) Die("key pair");
  pb::ConnectProfileReq req;
  req.mutable_client_pub_key()->set_x(pair->public_x());
  req.mutable_client_pub_key()->set_y(pair->public_y());
  pb::ConnectProfileResponse res;
  grpc::ClientContext ctx;
  SetDeadline(&ctx);
  ctx.AddMetadata("jwt", cf.jwt);
  if (!cf.api->GetConnectProfile(&ctx, req, &res).ok()) {
    Die("GetConnectProfile on kavo-dev-api failed");
  }
  absl::StatusOr<exchange::ServerPublicKey> server =
      exchange::ParseServerPublicKey(res.server_pub_key().x(),
                                     res.server_pub_key().y());
  if (!server.ok()) Die("server key");
  absl::StatusOr<exchange::SecretBytes> key =
      exchange::DeriveSharedSecret(*pair, *server);
  if (!key.ok()) Die("key agreement");
  absl::StatusOr<exchange::SecretBytes> profile = exchange::Decrypt(
      res.encrypted_connect_profile(), res.nonce(), key->view());
  if (!profile.ok()) Die("decrypt");
  if (!profile::CheckProfile(profile->view()).ok()) Die("profile check");
  std::string written =
      platform::WriteFileAtomic(cf.dir + "/conf.ovpn", profile->view());
  if (!written.empty()) Die(written);
  int64_t t1 = NowNs();
  SpawnOptions o;
  o.cwd = cf.dir;
  pid_t pid = Spawn(p.standin, {"--config", cf.dir + "/conf.ovpn"}, o);
  *total = NowNs() - t0;
  Stop(pid, SIGINT);
  return t1 - t0;
}

void MeasureConnect(const Programs& p, int api_port, ServiceProcess& s,
                    ServiceStub& svc, FloorStub& floor, const Counts& n,
                    Figures* f) {
  // The service signs in with the demo account of the development API.
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    pb_kavo_sock::LoginReq req;
    req.set_username("demo@kavo.test");
    req.set_password("demo-password");
    pb_kavo_sock::StandardResponse res;
    if (!svc.Login(&ctx, req, &res).ok() || !res.success()) {
      Die("Login through the service failed");
    }
  }
  // The floor signs in directly.
  ConnectFloor cf;
  cf.api = pb::Kavo::NewStub(Dial(api_port));
  cf.dir = MakeTempDir();
  {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    pb::LoginReq req;
    req.set_username("demo@kavo.test");
    req.set_password("demo-password");
    pb::LoginResponse res;
    if (!cf.api->Login(&ctx, req, &res).ok() || res.jwt().empty()) {
      Die("Login on kavo-dev-api failed");
    }
    cf.jwt = res.jwt();
  }

  StreamReader<pb_kavo_sock::SockUpdateResponse> events(
      [&svc](grpc::ClientContext* ctx) {
        return svc.SockUpdates(ctx, pb_kavo_sock::EmptyReq());
      });
  StreamReader<kavo_bench::Item> items([&floor](grpc::ClientContext* ctx) {
    return floor.Items(ctx, kavo_bench::Blob());
  });
  // Let both streams reach their servers' queues before the first event.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto next_event = [&events](const char* want) {
    auto ev = events.Next(std::chrono::milliseconds(5000));
    if (!ev) Die(std::string("no \"") + want + "\" event within 5 s");
    if (ev->first.type() != want) {
      Die("expected \"" + std::string(want) + "\", got \"" + ev->first.type() +
          "\"");
    }
    return ev->second;
  };

  const std::string stamps_path = s.dir + "/tunnel-starts";
  const int warmup = std::min(5, n.connects / 2);
  const auto until = std::chrono::steady_clock::now() + kPhaseLimit;
  for (int i = 0;
       i < n.connects + warmup && std::chrono::steady_clock::now() < until;
       ++i) {
    const bool keep = i >= warmup;
    // Service: Connect, "connected", Disconnect, "disconnected".
    int64_t t0 = NowNs();
    {
      grpc::ClientContext ctx;
      SetDeadline(&ctx);
      pb_kavo_sock::StandardResponse res;
      if (!svc.Connect(&ctx, pb_kavo_sock::EmptyReq(), &res).ok() ||
          !res.success()) {
        Die("Connect failed: " + res.msg() +
            (res.errors_size() ? " - " + res.errors(0) : ""));
      }
    }
    int64_t t1 = NowNs();
    int64_t t_event = next_event("connected");
    std::vector<int64_t> stamps =
        ReadStamps(stamps_path, static_cast<size_t>(i) + 1);
    if (stamps.size() != static_cast<size_t>(i) + 1) {
      Die("the tunnel stand-in did not record its start");
    }
    int64_t t2 = NowNs();
    {
      grpc::ClientContext ctx;
      SetDeadline(&ctx);
      pb_kavo_sock::StandardResponse res;
      if (!svc.Disconnect(&ctx, pb_kavo_sock::EmptyReq(), &res).ok()) {
        Die("Disconnect failed");
      }
    }
    int64_t t3 = next_event("disconnected");
    if (keep) {
      f->connect.Add(t1 - t0);
      f->event_from_start.Add(t_event - stamps.back());
      f->event_from_reply.Add(t_event - t1);
      f->disconnect.Add(t3 - t2);
    }

    // Floor: the same connect done directly.
    int64_t total = 0;
    int64_t no_spawn = FloorConnect(p, cf, &total);
    if (keep) {
      f->connect_floor.Add(total);
      f->connect_floor_no_spawn.Add(no_spawn);
    }

    // Floor: streamed items handed over inside the floor server.
    for (int k = 0; k < n.items_per_connect; ++k) {
      grpc::ClientContext ctx;
      SetDeadline(&ctx);
      kavo_bench::TriggerReply res;
      if (!floor.Trigger(&ctx, kavo_bench::Blob(), &res).ok() ||
          !res.handed_over()) {
        Die("Trigger on the floor server failed");
      }
      int64_t t_reply = NowNs();
      auto item = items.Next(std::chrono::milliseconds(5000));
      if (!item) Die("no item from the floor server within 5 s");
      if (keep) {
        f->item_from_handover.Add(
            item->second - static_cast<int64_t>(item->first.handed_over_ns()));
        f->item_from_reply.Add(item->second - t_reply);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(cf.dir, ec);
}

// ---------------------------------------------------------------------------
// The table.

struct Row {
  std::string figure;
  std::string unit;  // "ms", "us", "MiB", "calls/s", "%", "ns"
  double service = NAN;
  double floor = NAN;
  // Ratio target: service/floor <= max_ratio, or >= min_ratio.
  double max_ratio = NAN;
  double min_ratio = NAN;
  // A target on the service's own value (growth in %).
  double max_value = NAN;
};

std::string Format(double v, const std::string& unit) {
  if (std::isnan(v)) return "—";
  char buf[64];
  if (unit == "calls/s") {
    std::snprintf(buf, sizeof buf, "%.0f %s", v, unit.c_str());
  } else if (unit == "%") {
    std::snprintf(buf, sizeof buf, "%+.1f %%", v);
  } else if (v >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f %s", v, unit.c_str());
  } else if (v >= 10) {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "%.2f %s", v, unit.c_str());
  }
  return buf;
}

double Ratio(const Row& r) {
  if (std::isnan(r.floor) || std::isnan(r.service) || r.floor == 0 ||
      r.unit == "%") {
    return NAN;
  }
  return r.service / r.floor;
}

// "", "ok", "MISSED", or "inconclusive" when a latency is not positive (a
// stamp taken by another process can come after the event it should
// precede, so the figure is only a lower bound).
std::string Verdict(const Row& r) {
  double ratio = Ratio(r);
  if (!std::isnan(r.max_ratio) && (r.service <= 0 || r.floor <= 0)) {
    return "inconclusive";
  }
  if (!std::isnan(r.max_ratio)) return ratio <= r.max_ratio ? "ok" : "MISSED";
  if (!std::isnan(r.min_ratio)) return ratio >= r.min_ratio ? "ok" : "MISSED";
  if (!std::isnan(r.max_value))
    return r.service <= r.max_value ? "ok" : "MISSED";
  return "";
}

std::string Target(const Row& r) {
  char buf[64];
  if (!std::isnan(r.max_ratio)) {
    std::snprintf(buf, sizeof buf, "<= %.2fx", r.max_ratio);
  } else if (!std::isnan(r.min_ratio)) {
    std::snprintf(buf, sizeof buf, ">= %.2fx", r.min_ratio);
  } else if (!std::isnan(r.max_value)) {
    std::snprintf(buf, sizeof buf, "<= %+.0f %%", r.max_value);
  } else {
    return "";
  }
  return buf;
}

std::string Width(const std::string& s, size_t w) {
  // Column widths count code points, so that the dash lines up.
  size_t cps = 0;
  for (unsigned char c : s) cps += (c & 0xC0) != 0x80;
  return cps >= w ? s : s + std::string(w - cps, ' ');
}

void PrintTable(const std::vector<Row>& rows,
                const std::vector<std::string>& footer) {
  std::vector<std::vector<std::string>> cells = {
      {"figure", "service", "floor", "ratio", "target", ""}};
  for (const Row& r : rows) {
    double ratio = Ratio(r);
    char rbuf[32] = "—";
    if (!std::isnan(ratio)) std::snprintf(rbuf, sizeof rbuf, "%.2fx", ratio);
    cells.push_back({r.figure, Format(r.service, r.unit),
                     Format(r.floor, r.unit), rbuf, Target(r), Verdict(r)});
  }
  std::vector<size_t> w(6, 0);
  for (const auto& row : cells) {
    for (size_t c = 0; c < row.size(); ++c) {
      size_t cps = 0;
      for (unsigned char ch : row[c]) cps += (ch & 0xC0) != 0x80;
      w[c] = std::max(w[c], cps);
    }
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string line = "|";
    for (size_t c = 0; c < 6; ++c)
      line += " " + Width(cells[i][c], w[c]) + " |";
    std::printf("%s\n", line.c_str());
    if (i == 0) {
      std::string sep = "|";
      for (size_t c = 0; c < 6; ++c) sep += std::string(w[c] + 2, '-') + "|";
      std::printf("%s\n", sep.c_str());
    }
  }
  for (const std::string& f : footer) std::printf("%s\n", f.c_str());
}

Json RowJson(const Row& r) {
  Json j;
  j["figure"] = r.figure;
  j["unit"] = r.unit;
  auto num = [](double v) { return std::isnan(v) ? Json(nullptr) : Json(v); };
  j["service"] = num(r.service);
  j["floor"] = num(r.floor);
  j["ratio"] = num(Ratio(r));
  j["target"] = Target(r);
  j["verdict"] = Verdict(r);
  return j;
}

// Adds the rows of kavo_micro_bench's JSON: each benchmark BM_X with a
// BM_X_Floor beside it becomes one row with a ratio; the others stand alone.
void AddMicroRows(const std::string& path, std::vector<Row>* rows, Json* out) {
  std::ifstream in(path);
  Json j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) Die("cannot read " + path);
  std::vector<std::pair<std::string, double>> times;
  for (const Json& b : j["benchmarks"]) {
    if (b.value("run_type", "") == "aggregate") continue;
    double t = b["real_time"].get<double>();
    std::string unit = b.value("time_unit", "ns");
    if (unit == "us") t *= 1e3;
    if (unit == "ms") t *= 1e6;
    times.emplace_back(b["name"].get<std::string>(), t);
  }
  auto find = [&times](const std::string& name) {
    for (const auto& [n, t] : times) {
      if (n == name) return t;
    }
    return static_cast<double>(NAN);
  };
  // "BM_X/arg" pairs with "BM_X_Floor/arg".
  auto floor_name = [](const std::string& name) {
    size_t slash = name.find('/');
    if (slash == std::string::npos) return name + "_Floor";
    return name.substr(0, slash) + "_Floor" + name.substr(slash);
  };
  for (const auto& [name, t] : times) {
    if (name.find("_Floor") != std::string::npos) continue;
    Row r;
    r.figure = "in-process: " + name;
    r.unit = "ns";
    r.service = t;
    r.floor = find(floor_name(name));
    if (t >= 100000) {
      r.unit = "us";
      r.service /= 1e3;
      r.floor /= 1e3;
    }
    rows->push_back(r);
  }
  (*out)["micro_raw"] = j;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string SelfDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Die("cannot find this program's directory");
  return exe.parent_path().string();
}

int Run(int argc, char** argv) {
  std::string bin_dir = SelfDir();
  std::string json_path, micro_path, service_wrapper, floor_wrapper;
  Counts n;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bin-dir" && i + 1 < argc) {
      bin_dir = argv[++i];
    } else if (a == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (a == "--micro" && i + 1 < argc) {
      micro_path = argv[++i];
    } else if (a == "--wrap-service" && i + 1 < argc) {
      service_wrapper = argv[++i];
    } else if (a == "--wrap-floor" && i + 1 < argc) {
      floor_wrapper = argv[++i];
    } else if (a == "--quick") {
      n = kQuick;
    } else {
      std::fprintf(stderr,
                   "usage: load-driver [--bin-dir DIR] [--json FILE] "
                   "[--micro FILE] [--quick] [--wrap-service CMD] "
                   "[--wrap-floor CMD]\n");
      return 2;
    }
  }
  Programs p{bin_dir + "/kavo-client-service", bin_dir + "/kavo-dev-api",
             bin_dir + "/floor-server",        bin_dir + "/tunnel-standin",
             SplitWords(service_wrapper),      SplitWords(floor_wrapper)};
  for (const std::string& prog : {p.service, p.dev_api, p.floor, p.standin}) {
    if (access(prog.c_str(), X_OK) != 0) Die("missing program " + prog);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnFatalSignal);
  signal(SIGTERM, OnFatalSignal);
  signal(SIGHUP, OnFatalSignal);

  const std::string load_before = LoadAverage();
  const int64_t run_start = NowNs();
  Figures f;

  DevApi api = StartDevApi(p);
  std::fprintf(stderr, "load-driver: start-up...\n");
  MeasureStartup(p, api.port, n, &f);

  // The long-lived pair.
  ServiceProcess s = StartService(p, api.port, /*wrapped=*/true);
  FloorProcess fl = StartFloor(p, /*wrapped=*/true);
  // A profiler slows start-up and the final write of its data.
  const bool wrapped = !p.service_wrapper.empty() || !p.floor_wrapper.empty();
  WaitReady(s.pid, s.port, "kavo-client-service", wrapped ? 120 : 10);
  WaitReady(fl.pid, fl.port, "floor-server", wrapped ? 120 : 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.rss_start_service = RssKb(s.pid);
  f.rss_start_floor = RssKb(fl.pid);

  auto svc = pb_kavo_sock::Kavo::NewStub(Dial(s.port));
  auto floor = kavo_bench::Floor::NewStub(Dial(fl.port));

  std::fprintf(stderr, "load-driver: memory and unary latency...\n");
  MeasureUnary({{[&] { return CallIsLoggedIn(*svc); }, nullptr},
                {[&] { return CallEcho(*floor); }, nullptr}},
               n.warm_calls, n.unary_block);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.rss_warm_service = RssKb(s.pid);
  f.rss_warm_floor = RssKb(fl.pid);

  MeasureUnary(
      {{[&] { return CallIsLoggedIn(*svc); }, &f.is_logged_in},
       {[&] { return CallGetConnectionDetails(*svc); }, &f.get_details},
       {[&] { return CallEcho(*floor); }, &f.echo}},
      n.unary_calls, n.unary_block);

  std::fprintf(stderr, "load-driver: throughput...\n");
  for (int c = 0; c < 2; ++c) {
    for (int round = 0; round < n.throughput_rounds; ++round) {
      // Alternate the order between rounds.
      for (int k = 0; k < 2; ++k) {
        if ((round + k) % 2 == 0) {
          f.tput_service[c] +=
              Throughput<ServiceStub>(s.port, kConcurrency[c], n.throughput_s,
                                      CallIsLoggedIn,
                                      &pb_kavo_sock::Kavo::NewStub) /
              n.throughput_rounds;
        } else {
          f.tput_floor[c] +=
              Throughput<FloorStub>(fl.port, kConcurrency[c], n.throughput_s,
                                    CallEcho, &kavo_bench::Floor::NewStub) /
              n.throughput_rounds;
        }
      }
    }
  }

  std::fprintf(stderr, "load-driver: Connect, events, Disconnect...\n");
  MeasureConnect(p, api.port, s, *svc, *floor, n, &f);
  f.rss_end_service = RssKb(s.pid);
  f.rss_end_floor = RssKb(fl.pid);

  svc.reset();
  floor.reset();
  Stop(s.pid, SIGTERM, wrapped ? 60 : 2);
  Stop(fl.pid, SIGTERM, wrapped ? 60 : 2);
  Stop(api.pid);
  {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  const double run_s = static_cast<double>(NowNs() - run_start) / 1e9;
  const std::string load_after = LoadAverage();

  // The table.
  const double ms = 1e6, us = 1e3, mib = 1024.0;
  std::vector<Row> rows;
  char buf[160];
  std::snprintf(
      buf, sizeof buf,
      "start-up: exec until the port accepts (median of %zu, empty store)",
      f.startup_service.size());
  rows.push_back({buf, "ms", f.startup_service.Percentile(50) / ms,
                  f.startup_floor.Percentile(50) / ms, 1.2});
  rows.push_back({"idle RSS after start", "MiB", f.rss_start_service / mib,
                  f.rss_start_floor / mib, 1.25});
  std::snprintf(buf, sizeof buf, "idle RSS after %d calls", n.warm_calls);
  rows.push_back(
      {buf, "MiB", f.rss_warm_service / mib, f.rss_warm_floor / mib, 1.25});
  auto growth = [](long a, long b) { return 100.0 * (b - a) / a; };
  std::snprintf(buf, sizeof buf, "RSS growth over %d calls", n.warm_calls);
  rows.push_back({buf, "%", growth(f.rss_start_service, f.rss_warm_service),
                  growth(f.rss_start_floor, f.rss_warm_floor), NAN, NAN, 10.0});
  rows.push_back({"RSS at the end of the run", "MiB", f.rss_end_service / mib,
                  f.rss_end_floor / mib});
  std::snprintf(buf, sizeof buf, "unary p50, IsLoggedIn vs Echo (%zu calls)",
                f.is_logged_in.size());
  rows.push_back({buf, "us", f.is_logged_in.Percentile(50) / us,
                  f.echo.Percentile(50) / us, 1.2});
  rows.push_back({"unary p99, IsLoggedIn vs Echo", "us",
                  f.is_logged_in.Percentile(99) / us,
                  f.echo.Percentile(99) / us, 1.5});
  rows.push_back({"unary p50, GetConnectionDetails vs Echo", "us",
                  f.get_details.Percentile(50) / us, f.echo.Percentile(50) / us,
                  1.2});
  rows.push_back({"unary p99, GetConnectionDetails vs Echo", "us",
                  f.get_details.Percentile(99) / us, f.echo.Percentile(99) / us,
                  1.5});
  for (int c = 0; c < 2; ++c) {
    std::snprintf(buf, sizeof buf, "throughput, %d clients, IsLoggedIn vs Echo",
                  kConcurrency[c]);
    rows.push_back(
        {buf, "calls/s", f.tput_service[c], f.tput_floor[c], NAN, 0.8});
  }
  std::snprintf(buf, sizeof buf,
                "Connect p50, call to reply (%zu) vs API call + crypto + spawn",
                f.connect.size());
  rows.push_back({buf, "ms", f.connect.Percentile(50) / ms,
                  f.connect_floor.Percentile(50) / ms, 1.3});
  rows.push_back({"Connect p99 vs API call + crypto + spawn", "ms",
                  f.connect.Percentile(99) / ms,
                  f.connect_floor.Percentile(99) / ms});
  rows.push_back({"Connect p50 vs API call + crypto alone", "ms",
                  f.connect.Percentile(50) / ms,
                  f.connect_floor_no_spawn.Percentile(50) / ms});
  rows.push_back({"Connect p99 vs API call + crypto alone", "ms",
                  f.connect.Percentile(99) / ms,
                  f.connect_floor_no_spawn.Percentile(99) / ms});
  rows.push_back(
      {"event p50: tunnel start (stand-in's first instruction, a lower bound) "
       "to "
       "\"connected\" received vs item hand-over to received",
       "us", f.event_from_start.Percentile(50) / us,
       f.item_from_handover.Percentile(50) / us, 1.3});
  rows.push_back(
      {"event p99: tunnel start to \"connected\" received vs item hand-over to "
       "received",
       "us", f.event_from_start.Percentile(99) / us,
       f.item_from_handover.Percentile(99) / us});
  rows.push_back(
      {"event p50: reply received to event received (Connect vs Trigger)", "us",
       f.event_from_reply.Percentile(50) / us,
       f.item_from_reply.Percentile(50) / us});
  rows.push_back({"Disconnect p50: call to \"disconnected\" received", "ms",
                  f.disconnect.Percentile(50) / ms, NAN});
  rows.push_back({"Disconnect p99: call to \"disconnected\" received", "ms",
                  f.disconnect.Percentile(99) / ms, NAN});

  Json out;
  if (!micro_path.empty()) AddMicroRows(micro_path, &rows, &out);

  std::vector<std::string> footer = {
      "",
      "service: kavo-client-service; floor: floor-server (one unary echo, one "
      "stream fed by a unary Trigger) or, for Connect, the same steps done "
      "directly by the driver.",
      "Every child's stdout and stderr (the service's log lines included) go "
      "to /dev/null. Working directories and the store live under " +
          std::filesystem::temp_directory_path().string() + ".",
      "The tunnel program is a stand-in that stamps CLOCK_MONOTONIC on entry "
      "(\"tunnel start\") and exits on SIGINT.",
      "Percentiles are nearest-rank. Throughput: one connection per client, "
      "calls/s averaged over " +
          std::to_string(n.throughput_rounds) + " windows of " +
          Format(n.throughput_s, "s") + ".",
      "cores: " + std::to_string(std::thread::hardware_concurrency()) +
          "; load average before: " + load_before + ", after: " + load_after +
          "; driver run: " + Format(run_s, "s") + ".",
  };
  PrintTable(rows, footer);

  if (!json_path.empty()) {
    out["rows"] = Json::array();
    for (const Row& r : rows) out["rows"].push_back(RowJson(r));
    out["cores"] = std::thread::hardware_concurrency();
    out["load_average_before"] = load_before;
    out["load_average_after"] = load_after;
    out["driver_seconds"] = run_s;
    out["quick"] = n.connects == kQuick.connects;
    std::ofstream o(json_path);
    o << out.dump(2) << "\n";
    if (!o) Die("cannot write " + json_path);
  }
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Run(argc, argv); }
