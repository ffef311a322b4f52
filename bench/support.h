// Pieces shared by the benchmark and soak drivers: the clock, child
// processes that an error exit or a fatal signal never leaves behind, free
// loopback ports and readiness probes, the development API, gRPC channels
// and a stream reader.
//
// Every wait here is bounded. The child table is safe for concurrent use
// and for use in a signal handler; the rest is called from one thread at a
// time unless its comment says otherwise.
#ifndef KAVO_BENCH_SUPPORT_H_
#define KAVO_BENCH_SUPPORT_H_

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavo::bench {

// CLOCK_MONOTONIC in nanoseconds, the clock the floor server and the tunnel
// stand-in stamp with, so that stamps from other processes compare with
// ours.
int64_t NowNs();

// The name that Die's message starts with.
void SetProgramName(const char* name);

// Every child started by Spawn is recorded in a fixed table of atomics, so
// that both an error exit and a signal handler (which may take no lock) can
// end the children still running.
void Track(pid_t pid);
void Untrack(pid_t pid);
// Kills and reaps every recorded child. Async-signal-safe.
void KillAllChildren();
// A handler for SIGINT, SIGTERM, SIGHUP: ends the children, then the
// process with the same signal.
void OnFatalSignal(int sig);
// Prints "<program>: <message>", ends the children and exits 1 without
// running exit handlers (the framework's threads may still be running).
[[noreturn]] void Die(const std::string& message);

struct SpawnOptions {
  std::string cwd;                         // empty: ours
  std::vector<std::string> env_overrides;  // "NAME=value"
  std::vector<std::string> env_removed;    // names
  int stdout_fd = -1;                      // -1: /dev/null
  int stderr_fd = -1;                      // -1: /dev/null
};

// The environment for a child: ours, without proxies (everything here is
// loopback) and the removed names, with the overrides.
std::vector<std::string> ChildEnvironment(const SpawnOptions& o);

// Starts `path` with `args` (a name without a slash is looked up in PATH)
// and records it; returns after the exec (glibc's posix_spawn waits for
// it). Standard input is /dev/null. Dies when the start fails.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const SpawnOptions& o);

// Signals `pid` and reaps it, escalating to SIGKILL after `grace_s`
// seconds.
void Stop(pid_t pid, int sig = SIGTERM, int grace_s = 2);

// True (and the child reaped) when `pid` has exited.
bool Exited(pid_t pid);

// A figure in KiB from /proc/PID/status ("VmRSS", "RssAnon", "RssFile");
// -1 when unreadable.
long StatusKb(pid_t pid, const std::string& field);

// Resident set size of `pid` in KiB, from /proc; -1 when unreadable.
long RssKb(pid_t pid);

// A fresh directory under $TMPDIR (default /tmp).
std::string MakeTempDir();

// A free port below the system's ephemeral range (in 20000-32000 when the
// range allows), found by binding and releasing it. Ports handed out in
// this run are not handed out again.
int PickPort();

// One readiness probe: true when 127.0.0.1:port accepted a connection from
// a socket other than itself.
bool Probe(int port);

// Probes every 100 us until the port accepts, the child exits or `limit_s`
// seconds pass (the last two are fatal). Returns the time of the
// successful probe.
int64_t WaitReady(pid_t pid, int port, const std::string& what,
                  int limit_s = 10);

// Splits `s` at blanks.
std::vector<std::string> SplitWords(const std::string& s);

struct DevApi {
  pid_t pid;
  int port;
};

// Starts the development API at `path` on 127.0.0.1:`port` (0: any free
// port), with `extra_args` after the port, and waits until it reports the
// port it serves on.
DevApi StartDevApi(const std::string& path, int port = 0,
                   const std::vector<std::string>& extra_args = {});

// A channel of its own (no subchannel shared with other channels), so that
// each client has its own connection; no proxy. Dies when it cannot connect
// within 10 s.
std::shared_ptr<grpc::Channel> Dial(int port);

// /proc/loadavg's three figures.
std::string LoadAverage();
// The directory of this program.
std::string SelfDir();

// Reads a server stream on a thread of its own and queues what arrives with
// its receive time. Safe for concurrent use.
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
}  // namespace kavo::bench

#endif  // KAVO_BENCH_SUPPORT_H_
