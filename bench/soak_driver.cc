// The soak's driving: it starts kavo-dev-api, a TCP proxy of its own in
// front of it, the tunnel stand-in as the tunnel program, and
// kavo-client-service, all on loopback. Clients call status, details,
// sign-in, sign-out, Connect and Disconnect at random; two status streams
// drop and reopen; a monitor reads the process table and the service's
// usage; the schedule (soak_faults.h) injects faults, each followed by a
// checkpoint: the clients pause, what the last call asked for and the last
// event received are compared with the tunnel programs that run, then one
// Disconnect, and the tunnel programs must be gone and the events add up.
// After the run the service's memory must have come back: its resident set
// is measured after a warm-up (one caller's calls, before the clients) and
// again once the run has settled.
//
// Threads: one per client, per stream (and a canceller per open), the
// monitor, the service's log reader, and the main thread, which runs the
// schedule and the checkpoints. What they share is guarded by `mu_`, or is
// atomic, or is written before they start and after they end.
#include "bench/soak_driver.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "bench/soak_census.h"
#include "bench/soak_faults.h"
#include "bench/soak_history.h"
#include "bench/soak_proxy.h"
#include "bench/soak_report.h"
#include "bench/support.h"
#include "pb/client_sock.grpc.pb.h"
#include "svc/mutex.h"

namespace kavo::bench {
namespace {

using ServiceStub = pb_kavo_sock::Kavo::Stub;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a call may take beyond the remote deadline before it counts as
// unanswered: a Connect may first have to stop the tunnel program that
// runs, which can take the grace period (5 s unless the profile says
// otherwise; then the grace and 5 s more).
constexpr int64_t kAnswerSlackMs = 10000;
// What a stop may take beyond the grace: the kill, the wait for the
// program's whole process group, the sampling period.
constexpr int64_t kStopSlackNs = 3'000'000'000;
// How long a checkpoint waits for the events to arrive. A stream that is
// closed reopens within 300 ms and a stream waits 100 ms before it takes a
// second waiting event, so pending events are delivered well within this.
constexpr auto kEventSettle = 3s;
// How long after its last call the service's memory is measured, and how
// much above its size at the start it may then be.
constexpr auto kSettle = 10s;
constexpr double kRssGrowthBound = 1.5;
// How far apart the receive times of two events on different streams may
// be and still come in the other order than the service handed them out.
// The service hands out the next event only after the transport took the
// previous one; "took" means accepted by its connection's transport, not
// necessarily on the wire, and each connection is flushed on its own
// schedule. So two streams' events may reach the driver in the other
// order, by the time between one connection's flush and the other's plus
// the reader threads' wake-ups.
// 16 clients, two streams and the service share two cores with whatever
// else runs: in 20 one-minute runs beside a full build and test run, swaps
// reached 234 ms with no stall of the driver's own threads. A wider
// allowance hides no swap of one stream's events (never allowed), and a
// swap is taken only when the events after it fit as well; the exact order
// across streams is what the channel's own tests check.
constexpr int64_t kReorderNs = 500'000'000;
// A ticker wake-up later than this counts as a stall of the driver, and a
// stall this close to an event's receipt widens that event's allowance.
constexpr int64_t kStallNs = 20'000'000;
constexpr int64_t kStallWindowNs = 1'000'000'000;
// How long a helper of a tunnel program may outlive it (the sampling
// period and the service's clean-up).
constexpr int64_t kOrphanGraceNs = 1'500'000'000;
constexpr auto kSamplePeriod = 200ms;
constexpr int64_t kDefaultGraceNs = 5'000'000'000;
// How long the clients go on without the held call before a checkpoint:
// enough for several calls of the other kind from 16 clients.
constexpr auto kHoldSettle = 300ms;

Violations violations;

bool WaitUntilTrue(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Pids(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) {
    out += (out.empty() ? "" : ", ") + std::to_string(pid);
  }
  return out;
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
  // Connects that answered success but gave their start to a newer one.
  int64_t replaced() const { return replaced_; }
  std::vector<std::string> SanitizerLines() ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return sanitizer_;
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

  void Line(std::string_view line) ABSL_LOCKS_EXCLUDED(mu_) {
    if (line.find("rpc::SockUpdates() Message received on sockUpdates "
                  "channel") != std::string_view::npos) {
      ++taken_;
    }
    if (line.find("rpc::SockUpdates() error sending stream") !=
        std::string_view::npos) {
      ++send_errors_;
    }
    if (line.find("a newer Connect starts the tunnel instead") !=
        std::string_view::npos) {
      ++replaced_;
    }
    MutexLock lock(&mu_);
    bool report = line.find("Sanitizer") != std::string_view::npos ||
                  line.find("runtime error:") != std::string_view::npos;
    if (report || (in_report_ && sanitizer_.size() < 60)) {
      in_report_ = in_report_ || report;
      if (sanitizer_.size() < 60) sanitizer_.emplace_back(line);
    }
  }

  const int fd_;
  std::atomic<int64_t> give_up_ns_{INT64_MAX};
  std::atomic<int64_t> taken_{0};
  std::atomic<int64_t> send_errors_{0};
  std::atomic<int64_t> replaced_{0};
  Mutex mu_;
  bool in_report_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::string> sanitizer_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// A gate that lets the schedule pause the clients between two calls. Safe
// for concurrent use.

class Gate {
 public:
  // Waits while paused; false once the run is over.
  bool Enter(const std::atomic<bool>& stop) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    const auto until = Clock::now() + 60s;
    while (paused_ && !stop) {
      if (cv_.WaitUntil(until)) break;
    }
    if (stop || paused_) return false;
    ++active_;
    return true;
  }
  void Leave() ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    --active_;
    cv_.SignalAll();
  }
  // Stops new calls and waits up to `limit` for the calls under way.
  bool Pause(std::chrono::milliseconds limit) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    paused_ = true;
    const auto until = Clock::now() + limit;
    while (active_ != 0) {
      if (cv_.WaitUntil(until)) return active_ == 0;
    }
    return true;
  }
  void Resume() ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    paused_ = false;
    cv_.SignalAll();
  }
  void Wake() ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool paused_ ABSL_GUARDED_BY(mu_) = false;
  int active_ ABSL_GUARDED_BY(mu_) = 0;
};

struct StreamCounts {
  std::atomic<int64_t> connected{0};
  std::atomic<int64_t> disconnected{0};
  std::atomic<int64_t> opens{0};
  std::atomic<int64_t> drops{0};  // closed by the driver while open
  std::atomic<int64_t> ended{0};  // ended by the service
};

// ---------------------------------------------------------------------------
// The run.

class Soak : public FaultTarget {
 public:
  explicit Soak(Options o) : o_(std::move(o)) {}

  int Run();

  // FaultTarget
  bool SleepUntil(int64_t t_ns) override;
  void SetTunnelMode(const std::string& mode) override {
    bench::SetTunnelMode(dir_, mode);
  }
  void StopApi() override { Stop(api_.pid, SIGTERM, 5); }
  void StartApi() override { api_ = StartDevApi(dev_api_bin_, api_.port); }
  void SetApiStalled(bool stalled) override { proxy_->SetStalled(stalled); }
  void Checkpoint(const std::string& after, bool self_exit) override;

 private:
  void StartService();
  void ClientLoop(int index);
  void StreamLoop(int index);
  void MonitorLoop();
  // Measures the driver's own scheduling stalls (stalls_).
  void TickerLoop();
  void CheckLastCall(const std::string& after, bool self_exit);
  void CheckLastEvent(const std::string& when);
  void CheckEvents(const std::string& when);
  void CheckOrder(const std::string& when);
  void CheckOverlaps(const std::string& when);
  void CheckServiceAlive();
  // Waits until no tunnel program or helper runs, up to `until_ns`.
  TunnelCensus WaitTunnelsGone(int64_t until_ns);
  grpc::Status Call(ServiceStub& stub, const std::string& method,
                    bool* success);
  void RecordTunnelCall(const std::string& method, int64_t start_ns,
                        const grpc::Status& st, bool success)
      ABSL_LOCKS_EXCLUDED(mu_);
  std::string StampOf(pid_t pid);
  void UpdateGrace();
  int64_t StopWaitNs() const { return grace_ns_ + kStopSlackNs; }
  void WarmUp();
  void EndOfRun();
  ReportData Report();

  Options o_;
  std::string standin_, service_bin_, dev_api_bin_;
  std::string dir_;
  DevApi api_{};
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<Census> census_;
  pid_t service_pid_ = 0;
  int service_port_ = 0;
  std::unique_ptr<ServiceLog> log_;
  std::atomic<bool> service_gone_{false};
  // Set when the driver itself ends the service.
  std::atomic<bool> ending_{false};

  int64_t t0_ = 0;
  std::atomic<int64_t> call_deadline_ms_{0};
  // The grace in force (from the profile the service wrote); read by the
  // main thread only.
  int64_t grace_ns_ = kDefaultGraceNs;
  std::atomic<bool> stop_clients_{false};
  std::atomic<bool> stop_streams_{false};
  std::atomic<bool> stop_monitor_{false};
  Gate gate_;
  // Before a checkpoint pauses the clients, they first leave out one of
  // Connect and Disconnect for a moment, so that the other one comes last
  // with no doubt about the order (see Checkpoint). Empty while none is
  // held.
  Mutex hold_mu_;
  std::set<std::string> held_ ABSL_GUARDED_BY(hold_mu_);
  std::map<std::string, int> in_flight_ ABSL_GUARDED_BY(hold_mu_);
  int checkpoints_ = 0;  // main thread only
  CallStats calls_;
  std::vector<std::unique_ptr<StreamCounts>> streams_;

  Mutex mu_;
  CondVar stream_cv_{&mu_};
  // Every event received, in receive order (stamped under the lock), and
  // every open of a stream.
  std::vector<ReceivedEvent> events_ ABSL_GUARDED_BY(mu_);
  // The driver's own stalls, as the ticker measured them: when it woke and
  // how much later than asked.
  struct Stall {
    int64_t end_ns;
    int64_t ns;
  };
  std::vector<Stall> stalls_ ABSL_GUARDED_BY(mu_);
  int64_t max_stall_ns_ ABSL_GUARDED_BY(mu_) = 0;
  // The largest widening that a stall gave an event's allowance.
  int64_t max_slack_ns_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<StreamRound> rounds_ ABSL_GUARDED_BY(mu_);
  // The Connects and Disconnects of the clients since the last checkpoint.
  std::vector<TunnelCall> tunnel_calls_ ABSL_GUARDED_BY(mu_);

  // Written by the main thread only.
  std::unique_ptr<EventOrderCheck> order_;
  std::set<pid_t> overlaps_reported_;
  int64_t quiet_checks_ = 0;
  std::vector<std::pair<std::string, std::string>> last_calls_;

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
  Usage warm_{}, settled_{};
  long rss_bound_kb_ = 0;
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
};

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
  log_ = std::make_unique<ServiceLog>(
      fds[0], o_.keep ? dir_ + "/service.log" : std::string());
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
                   std::chrono::milliseconds(call_deadline_ms_.load()));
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

void Soak::RecordTunnelCall(const std::string& method, int64_t start_ns,
                            const grpc::Status& st, bool success) {
  if (method != "Connect" && method != "Disconnect") return;
  TunnelCall c;
  c.connect = method == "Connect";
  c.start_ns = start_ns;
  c.reply_ns = NowNs();
  c.rpc_ok = st.ok();
  c.success = st.ok() && success;
  MutexLock lock(&mu_);
  tunnel_calls_.push_back(c);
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
    {
      MutexLock lock(&hold_mu_);
      if (held_.count(method) != 0) method = nullptr;
      if (method != nullptr) ++in_flight_[method];
    }
    if (method == nullptr) {
      gate_.Leave();
      usleep(static_cast<useconds_t>(think_us(rng)));
      continue;
    }
    bool success = false;
    const int64_t began = NowNs();
    grpc::Status st = Call(*stub, method, &success);
    const int64_t took = NowNs() - began;
    {
      MutexLock lock(&hold_mu_);
      --in_flight_[method];
    }
    // Recorded before the gate lets a checkpoint begin.
    RecordTunnelCall(method, began, st, success);
    gate_.Leave();
    calls_.Record(method, st, success, took);
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      violations.Add(std::string(method) + " got no answer within " +
                     std::to_string(call_deadline_ms_.load()) +
                     " ms (the remote call deadline " +
                     std::to_string(o_.remote_deadline_ms) +
                     " ms + the slack for a stop) at " + Seconds(began - t0_));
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
    size_t my_round;
    {
      MutexLock lock(&mu_);
      my_round = rounds_.size();
      rounds_.push_back({index, NowNs()});
    }
    auto reader = stub->SockUpdates(&ctx, pb_kavo_sock::EmptyReq());
    ++c.opens;
    bool read_done = false;  // guarded by mu_
    std::atomic<bool> dropped{false};
    const auto life = std::chrono::milliseconds(life_ms(rng));
    std::thread canceller([&] {
      bool cancel = false;
      {
        MutexLock lock(&mu_);
        const auto until = Clock::now() + life;
        while (!stop_streams_ && !read_done) {
          if (stream_cv_.WaitUntil(until)) break;
        }
        if (!read_done) {
          // Stamped before the cancel: an event handed to this open after
          // this time may still be lost with it.
          rounds_[my_round].closed_ns = NowNs();
          rounds_[my_round].cancelled = true;
          cancel = true;
        }
      }
      if (cancel) {
        dropped = true;
        ctx.TryCancel();
      }
    });
    pb_kavo_sock::SockUpdateResponse msg;
    while (reader->Read(&msg)) {
      const bool connected = msg.type() == "connected";
      if (connected) {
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
      if (connected || msg.type() == "disconnected") {
        // Stamped before the lock, which other threads hold at times.
        const int64_t received = NowNs();
        MutexLock lock(&mu_);
        events_.push_back({received, index, connected});
      }
    }
    {
      MutexLock lock(&mu_);
      read_done = true;
      if (!rounds_[my_round].cancelled) rounds_[my_round].closed_ns = NowNs();
      stream_cv_.SignalAll();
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

std::string Soak::StampOf(pid_t pid) {
  for (const StartStamp& s : ReadStartStamps(dir_ + "/tunnel-starts")) {
    if (s.pid == pid) return "started " + AtSeconds(s.ns - t0_);
  }
  return "no start stamp";
}

void Soak::TickerLoop() {
  // Sleeps a short while again and again; a wake-up much later than asked
  // is a stall that every thread of the driver may have had too.
  constexpr auto kTick = std::chrono::milliseconds(2);
  int64_t before = NowNs();
  while (!stop_monitor_) {
    std::this_thread::sleep_for(kTick);
    const int64_t now = NowNs();
    const int64_t late = now - before - 2'000'000;
    before = now;
    if (late > kStallNs) {
      MutexLock lock(&mu_);
      stalls_.push_back({now, late});
      max_stall_ns_ = std::max(max_stall_ns_, late);
    }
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
    const int64_t scanned = NowNs();
    TunnelCensus t = census_->Scan();
    peak_tunnels_ = std::max<long>(peak_tunnels_, t.programs.size());
    peak_helpers_ = std::max<long>(peak_helpers_, t.helpers.size());
    if (t.programs.size() > 1 && !tunnels_broken_) {
      tunnels_broken_ = true;
      std::string which;
      for (pid_t pid : t.programs) {
        which += (which.empty() ? "" : "; ") + std::string("pid ") +
                 std::to_string(pid) + " " + StampOf(pid);
      }
      violations.Add(std::to_string(t.programs.size()) +
                     " tunnel programs ran at once at " +
                     AtSeconds(scanned - t0_) + " (" + which + ")");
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

TunnelCensus Soak::WaitTunnelsGone(int64_t until_ns) {
  TunnelCensus t;
  do {
    t = census_->Scan();
    if (t.Empty()) break;
    std::this_thread::sleep_for(50ms);
  } while (NowNs() < until_ns);
  return t;
}

void Soak::UpdateGrace() {
  const int64_t grace = KillGraceNs(dir_ + "/conf.ovpn");
  if (grace <= grace_ns_) return;
  grace_ns_ = grace;
  // A Connect may wait for a stop that takes the whole grace.
  call_deadline_ms_ =
      std::max<int64_t>(call_deadline_ms_,
                        o_.remote_deadline_ms + grace / 1'000'000 + 5000);
}

// The events of the run so far, once the clients are paused and the tunnel
// programs gone. Every successful Connect started one tunnel program (a
// Connect answered with an RPC error may or may not have), but for one that
// a newer Connect replaced while it waited for its turn: it answers success
// and starts nothing, and the service logs it. Each program gives one
// "connected", and each that ended one "disconnected". The service must
// have handed over exactly that many (it logs each hand-over and each
// failed send); more is a duplicate, fewer a loss. The streams must have
// received them, less at most one per stream dropped by the driver (a
// message can be on the wire when the driver cancels, which no server can
// know). A shortfall that a checkpoint reported is not reported again
// unless it changes.
void Soak::CheckEvents(const std::string& when) {
  int64_t lo = 0, hi = 0, unknown = 0;
  auto starts = [&] {
    auto snap = calls_.Snapshot();
    const MethodStats& c = snap["Connect"];
    unknown = 0;
    for (auto& [code, n] : c.rpc_errors) unknown += n;
    lo = c.ok - log_->replaced();
    hi = lo + unknown;
  };
  starts();
  const int64_t running =
      static_cast<int64_t>(census_->Scan().programs.size());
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
    starts();  // the service's log is read as it comes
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

// What the last call asked for must hold at the quiet moment: after a
// Disconnect that came last, no tunnel program runs once its stop is done;
// after Connects that came last and succeeded, one runs (unless programs
// of this stretch end by themselves).
void Soak::CheckLastCall(const std::string& after, bool self_exit) {
  const std::string when = "checkpoint after " + after;
  std::vector<TunnelCall> calls;
  {
    MutexLock lock(&mu_);
    calls = tunnel_calls_;
  }
  const LastCall last = FindLastCall(calls);
  std::string note;
  switch (last.kind) {
    case LastCall::kNone:
      note = "none";
      break;
    case LastCall::kUnknown:
      note = "not known (" + last.why + ")";
      break;
    case LastCall::kDisconnect: {
      TunnelCensus t = WaitTunnelsGone(last.call.reply_ns + StopWaitNs());
      const int64_t seen = NowNs();
      note = "Disconnect at " + AtSeconds(last.call.start_ns - t0_) +
             ", after every Connect's reply: no tunnel program " +
             Seconds(StopWaitNs()) + " after it";
      if (!t.Empty()) {
        note += " BROKEN";
        violations.Add(
            when + ": the last call was a Disconnect begun at " +
            AtSeconds(last.call.start_ns - t0_) +
            " after every Connect's reply, answered at " +
            AtSeconds(last.call.reply_ns - t0_) +
            ", yet at " + AtSeconds(seen - t0_) + " tunnel programs [" +
            Pids(t.programs) + "] and helpers [" + Pids(t.helpers) +
            "] still ran (the grace is " + Seconds(grace_ns_) + ")");
      }
      break;
    }
    case LastCall::kConnect: {
      note = "Connect at " + AtSeconds(last.call.start_ns - t0_) +
             ", after every Disconnect's reply, succeeded: ";
      if (self_exit) {
        note += "not checked (programs of this stretch exit by themselves)";
        break;
      }
      TunnelCensus t = census_->Scan();
      const int64_t seen = NowNs();
      note += "a tunnel program runs";
      if (t.programs.empty()) {
        note += " BROKEN";
        violations.Add(when + ": the last calls were Connects that succeeded, "
                       "the last begun at " +
                       AtSeconds(last.call.start_ns - t0_) +
                       " after every Disconnect's reply and answered at " +
                       AtSeconds(last.call.reply_ns - t0_) +
                       ", yet no tunnel program ran at " +
                       AtSeconds(seen - t0_));
      }
      break;
    }
  }
  last_calls_.emplace_back(after, note);
}

// At a quiet moment the last event received says whether a tunnel runs:
// "connected" while one runs, "disconnected" (or none yet) while none does.
// A program may still be ending by itself or under its grace, so the two
// must agree within the time the events take to arrive. The one exception
// is the last event itself lost to a stream the driver cancelled.
void Soak::CheckLastEvent(const std::string& when) {
  const int64_t until = NowNs() + kEventSettle / 1ns;
  TunnelCensus t;
  int64_t seen = 0;
  ReceivedEvent last;
  bool any = false;
  std::vector<StreamRound> rounds;
  for (;;) {
    t = census_->Scan();
    seen = NowNs();
    {
      MutexLock lock(&mu_);
      any = !events_.empty();
      if (any) last = events_.back();
      rounds = rounds_;
    }
    const bool runs = !t.programs.empty();
    if (any ? last.connected == runs : !runs) {
      ++quiet_checks_;
      return;
    }
    if (NowNs() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const StreamRound& r : rounds) {
    if (r.cancelled && (!any || r.closed_ns + kReorderNs >= last.ns)) {
      ++quiet_checks_;
      return;
    }
  }
  std::string what = when + ": ";
  what += any ? std::string("the last event the streams received was ") +
                    (last.connected ? "\"connected\"" : "\"disconnected\"") +
                    " (stream " + std::to_string(last.stream + 1) + " at " +
                    AtSeconds(last.ns - t0_) + ")"
              : std::string("the streams received no event");
  what += t.programs.empty()
              ? ", yet no tunnel program ran at " + AtSeconds(seen - t0_)
              : ", yet tunnel program [" + Pids(t.programs) + "] ran at " +
                    AtSeconds(seen - t0_);
  what += "; the service handed over " +
          std::to_string(log_->taken() - log_->send_errors()) + " events";
  violations.Add(what);
}

void Soak::CheckOrder(const std::string& when) {
  std::vector<ReceivedEvent> events;
  std::vector<StreamRound> rounds;
  {
    MutexLock lock(&mu_);
    events = events_;
    rounds = rounds_;
    // A reader that was not scheduled stamps its events late; the stalls
    // that the ticker measured around each event bound how late.
    size_t first_stall = 0;
    for (size_t i = order_->checked(); i < events.size(); ++i) {
      ReceivedEvent& e = events[i];
      while (first_stall < stalls_.size() &&
             stalls_[first_stall].end_ns < e.ns - kStallWindowNs) {
        ++first_stall;
      }
      for (size_t k = first_stall; k < stalls_.size(); ++k) {
        const Stall& st = stalls_[k];
        if (st.end_ns - st.ns > e.ns + kStallWindowNs) break;
        e.slack_ns = std::max(e.slack_ns, st.ns);
      }
      max_slack_ns_ = std::max(max_slack_ns_, e.slack_ns);
    }
  }
  for (const std::string& p : order_->Check(events, rounds)) {
    violations.Add(when + ": " + p);
  }
}

void Soak::CheckOverlaps(const std::string& when) {
  const std::vector<StartStamp> stamps =
      ReadStartStamps(dir_ + "/tunnel-starts");
  for (const Overlap& o : FindOverlaps(stamps, census_->History())) {
    if (!overlaps_reported_.insert(o.earlier.pid).second) continue;
    violations.Add(when + ": tunnel program pid " +
                   std::to_string(o.earlier.pid) + " (started " +
                   AtSeconds(o.earlier.ns - t0_) + ") still ran at " +
                   AtSeconds(o.alive_ns - t0_) + ", after program pid " +
                   std::to_string(o.later.pid) + " started at " +
                   AtSeconds(o.later.ns - t0_));
  }
}

// Pauses the clients, checks what the last call and the last event say
// against the tunnel, asks for one Disconnect, and checks that no tunnel
// program is left and that the events add up.
void Soak::Checkpoint(const std::string& after, bool self_exit) {
  if (service_gone_) return;
  UpdateGrace();
  const std::string when = "checkpoint after " + after;
  // Every other checkpoint holds Connect back first, the others Disconnect:
  // once the held calls under way have been answered, the calls of the
  // other kind that follow began after every one of them was answered, so
  // the last call is known (FindLastCall) and its outcome can be checked.
  // Before Connects come last, sign-in and sign-out are held too: a
  // sign-out makes a Connect fail, and so does a sign-in, which replaces
  // the connection to the remote API under the exchanges of Connects. The
  // driver signs in itself while Connects are held as well.
  const bool connect_last = ++checkpoints_ % 2 == 0;
  const std::set<std::string> held =
      connect_last
          ? std::set<std::string>{"Connect", "Disconnect", "Login", "Logout"}
          : std::set<std::string>{"Connect"};
  {
    MutexLock lock(&hold_mu_);
    held_ = held;
  }
  WaitUntilTrue(
      [&] {
        MutexLock lock(&hold_mu_);
        for (const std::string& m : held) {
          if (in_flight_[m] != 0) return false;
        }
        return true;
      },
      std::chrono::milliseconds(call_deadline_ms_.load()));
  auto stub = pb_kavo_sock::Kavo::NewStub(Dial(service_port_));
  bool success = false;
  if (connect_last) {
    // Signed in, so that the Connects that come last can succeed.
    Call(*stub, "Login", &success);
    MutexLock lock(&hold_mu_);
    held_.erase("Connect");
  }
  std::this_thread::sleep_for(kHoldSettle);
  if (!gate_.Pause(std::chrono::milliseconds(call_deadline_ms_ + 2000))) {
    violations.Add(when + ": calls still under way after the call deadline");
  }
  {
    MutexLock lock(&hold_mu_);
    held_.clear();
  }
  CheckLastCall(after, self_exit);
  CheckLastEvent(when + ", before its Disconnect");
  grpc::Status st = Call(*stub, "Disconnect", &success);
  if (!st.ok() || !success) {
    violations.Add(when + ": Disconnect failed: " + st.error_message());
  }
  TunnelCensus t = WaitTunnelsGone(NowNs() + StopWaitNs());
  left_after_disconnect_.emplace_back(after,
                                      t.programs.size() + t.helpers.size());
  if (!t.Empty()) {
    violations.Add(when + ": tunnel programs [" + Pids(t.programs) +
                   "] and helpers [" + Pids(t.helpers) + "] still ran " +
                   Seconds(StopWaitNs()) + " after a Disconnect");
    for (pid_t pid : t.programs) kill(pid, SIGKILL);
    for (pid_t pid : t.helpers) kill(pid, SIGKILL);
    WaitUntilTrue([&] { return census_->Scan().Empty(); }, 1000ms);
  }
  CheckLastEvent(when);
  CheckEvents(when);
  CheckOrder(when);
  CheckOverlaps(when);
  {
    MutexLock lock(&mu_);
    tunnel_calls_.clear();
  }
  gate_.Resume();
}

// Before the clients: one caller signs in, asks for the status and the
// details, and signs out, twice, so that the code of these calls (and of
// the store's erase) has run once. The resident set after this is
// reported beside the one at the start, which the memory bound is taken
// from: their difference is mostly that code's pages, so a growth of the
// settled figure beyond it is what the run kept.
// Tunnel calls are left out: their events would reach no stream yet.
void Soak::WarmUp() {
  auto stub = pb_kavo_sock::Kavo::NewStub(Dial(service_port_));
  for (int round = 0; round < 2; ++round) {
    for (const char* method :
         {"Login", "IsLoggedIn", "GetConnectionDetails", "Logout"}) {
      bool success = false;
      grpc::Status st = Call(*stub, method, &success);
      if (!st.ok() || !success) {
        violations.Add(std::string("the warm-up's ") + method +
                       " failed: " + st.error_message());
      }
    }
  }
  stub.reset();
  std::this_thread::sleep_for(300ms);
  warm_ = UsageOf(service_pid_);
}

// After the clients: the last checkpoint, then the service is asked to end
// while a tunnel runs, and nothing of the tunnel may stay behind.
void Soak::EndOfRun() {
  if (service_gone_) return;
  Checkpoint("the run", false);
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

  // What the run allocated goes back once it is over: after the settle the
  // resident set may exceed its size at the start by half, not more. That
  // half takes the code that the first calls of each kind bring in (about
  // 3.5 MiB of the libraries' pages, the key agreement's above all) and
  // what the allocator keeps for the calls to come.
  std::this_thread::sleep_for(kSettle);
  settled_ = UsageOf(service_pid_);
  if (settled_.rss_kb > rss_bound_kb_) {
    violations.Add(
        "the service's resident set was " +
        std::to_string(settled_.rss_kb / 1024) + " MiB " +
        Seconds(std::chrono::nanoseconds(kSettle).count()) +
        " after the last call, above the bound " +
        std::to_string(rss_bound_kb_ / 1024) + " MiB (" +
        std::to_string(start_.rss_kb / 1024) + " MiB at the start)");
  }

  // One more tunnel, then SIGTERM to the service.
  auto stub = pb_kavo_sock::Kavo::NewStub(Dial(service_port_));
  bool success = false;
  Call(*stub, "Login", &success);
  grpc::Status st = Call(*stub, "Connect", &success);
  if (st.ok() && success) {
    WaitUntilTrue([&] { return !census_->Scan().programs.empty(); }, 2s);
  }
  stub.reset();
  // The streams stay open: a service that hands over "disconnected" while
  // it ends finds one to take it.
  ending_ = true;
  kill(service_pid_, SIGTERM);
  const auto until = Clock::now() + std::chrono::nanoseconds(StopWaitNs());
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
    violations.Add("the service did not end within " + Seconds(StopWaitNs()) +
                   " of SIGTERM");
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
  // A request to end the service ends it in order: the tunnel stopped, the
  // last event handed over, exit status 0. Ending by the signal itself
  // means some thread took it with its default action.
  if (ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    violations.Add("the service " + end_note_ +
                   " on SIGTERM, where it exits with status 0");
  }
  // A tunnel program's stop may take the grace period.
  TunnelCensus t = WaitTunnelsGone(NowNs() + StopWaitNs());
  left_after_end_ = t.programs.size() + t.helpers.size();
  if (left_after_end_ > 0) {
    violations.Add(std::to_string(left_after_end_) +
                   " tunnel programs and helpers outlived the service");
  }
}

ReportData Soak::Report() {
  ReportData r;
  r.clients = o_.clients;
  r.run_ns = o_.run_ns;
  r.calls = calls_.Snapshot();
  for (auto& s : streams_) {
    r.streams.push_back({s->connected, s->disconnected, s->opens, s->drops,
                         s->ended});
  }
  r.tunnel_starts = tunnel_starts_;
  r.tunnel_starts_unknown = tunnel_starts_unknown_;
  r.handed = log_->taken();
  r.send_errors = log_->send_errors();
  r.order_checked = static_cast<int64_t>(order_->checked());
  r.order_swaps = order_->swaps();
  r.order_max_swap_ns = order_->max_swap_ns();
  r.order_losses = order_->losses();
  r.reorder_ns = kReorderNs;
  {
    MutexLock lock(&mu_);
    r.max_stall_ns = max_stall_ns_;
    r.max_slack_ns = max_slack_ns_;
  }
  r.start_stamps = CountLines(dir_ + "/tunnel-starts");
  r.peak_tunnels = peak_tunnels_;
  r.peak_helpers = peak_helpers_;
  r.programs_seen = census_->History().size();
  r.overlaps = static_cast<int64_t>(overlaps_reported_.size());
  r.grace_ns = grace_ns_;
  r.stop_wait_ns = StopWaitNs();
  r.left_after_disconnect = left_after_disconnect_;
  r.last_calls = last_calls_;
  r.quiet_checks = quiet_checks_;
  r.end_note = end_note_;
  r.left_after_end = left_after_end_;
  r.start = start_;
  r.peak = peak_;
  r.end = end_;
  r.thread_bound = thread_bound_;
  r.warm = warm_;
  r.settled = settled_;
  r.rss_bound_kb = rss_bound_kb_;
  r.settle_ns = std::chrono::nanoseconds(kSettle).count();
  r.fd_bound = fd_bound_;
  r.start_fd_kinds = start_fd_kinds_;
  r.end_fd_kinds = end_fd_kinds_;
  r.sanitizer = log_->SanitizerLines();
  r.faults = faults_;
  r.skipped = skipped_;
  r.remote_deadline_ms = o_.remote_deadline_ms;
  r.deadline_note = o_.deadline_given ? "passed as " + o_.deadline_var
                                      : "the service's default";
  r.violations = violations.count();
  r.first_violations = violations.first();
  return r;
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
  census_ = std::make_unique<Census>(standin_, dir_);
  call_deadline_ms_ = o_.remote_deadline_ms + kAnswerSlackMs;

  api_ = StartDevApi(dev_api_bin_);
  proxy_ = std::make_unique<Proxy>(api_.port);
  StartService();
  std::this_thread::sleep_for(300ms);
  start_ = UsageOf(service_pid_);
  rss_bound_kb_ = static_cast<long>(kRssGrowthBound *
                                    static_cast<double>(start_.rss_kb));
  start_fd_kinds_ = FdKinds(service_pid_);
  peak_ = start_;
  WarmUp();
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
  order_ = std::make_unique<EventOrderCheck>(kReorderNs, t0_);
  for (int i = 0; i < o_.streams; ++i) {
    streams_.push_back(std::make_unique<StreamCounts>());
  }
  std::thread monitor([this] { MonitorLoop(); });
  std::thread ticker([this] { TickerLoop(); });
  std::vector<std::thread> streams, clients;
  for (int i = 0; i < o_.streams; ++i) {
    streams.emplace_back([this, i] { StreamLoop(i); });
  }
  for (int i = 0; i < o_.clients; ++i) {
    clients.emplace_back([this, i] { ClientLoop(i); });
  }
  ScheduleOptions so;
  so.t0_ns = t0_;
  so.run_ns = o_.run_ns;
  so.stall_ns =
      (static_cast<int64_t>(o_.remote_deadline_ms) + kAnswerSlackMs + 2000) *
      1'000'000;
  RunSchedule(so, *this, &faults_, &skipped_);
  SleepUntil(t0_ + o_.run_ns);
  stop_clients_ = true;
  gate_.Wake();
  for (std::thread& t : clients) t.join();
  EndOfRun();
  stop_streams_ = true;
  {
    MutexLock lock(&mu_);
    stream_cv_.SignalAll();
  }
  for (std::thread& t : streams) t.join();
  stop_monitor_ = true;
  monitor.join();
  ticker.join();
  // The events of the service's end, and every program's stamp.
  CheckOrder("the end");
  CheckOverlaps("the end");

  // Nothing of the run stays behind.
  TunnelCensus left = census_->Scan();
  for (pid_t pid : left.programs) kill(pid, SIGKILL);
  for (pid_t pid : left.helpers) kill(pid, SIGKILL);
  proxy_.reset();
  Stop(api_.pid);
  KillAllChildren();
  log_->Join();

  PrintTable(Report());
  if (o_.keep) {
    // What the streams received, for a look at a broken order: one line per
    // event ("<s since start> <stream> c|d") and per open of a stream.
    MutexLock lock(&mu_);
    if (FILE* f = std::fopen((dir_ + "/events.txt").c_str(), "w")) {
      for (const ReceivedEvent& e : events_) {
        std::fprintf(f, "%.6f %d %c\n",
                     static_cast<double>(e.ns - t0_) / 1e9, e.stream + 1,
                     e.connected ? 'c' : 'd');
      }
      for (const StreamRound& r : rounds_) {
        std::fprintf(f, "open %d %.6f %s %.6f\n", r.stream + 1,
                     static_cast<double>(r.opened_ns - t0_) / 1e9,
                     r.cancelled ? "cancelled" : "ended",
                     r.closed_ns == INT64_MAX
                         ? -1.0
                         : static_cast<double>(r.closed_ns - t0_) / 1e9);
      }
      std::fclose(f);
    }
  }
  if (o_.keep) {
    std::printf("\nworking directory kept: %s\n", dir_.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::fflush(stdout);
  return violations.count() == 0 && log_->SanitizerLines().empty() ? 0 : 1;
}

}  // namespace

int RunSoak(Options o) {
  // Lives until the process ends: the framework's threads may still use
  // what it owns.
  auto* soak = new Soak(std::move(o));
  return soak->Run();
}

}  // namespace kavo::bench
