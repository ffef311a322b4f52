#include "bench/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace kavo::bench {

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

namespace {

constexpr int kMaxChildren = 64;
std::atomic<pid_t> children[kMaxChildren];
const char* program_name = "bench";

}  // namespace

void SetProgramName(const char* name) { program_name = name; }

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
  std::fprintf(stderr, "%s: %s\n", program_name, message.c_str());
  KillAllChildren();
  // No exit handlers: the framework's threads may still be running.
  std::fflush(stdout);
  std::_Exit(1);
}

// ---------------------------------------------------------------------------
// Starting and stopping children.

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
  if (o.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, o.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
void Stop(pid_t pid, int sig, int grace_s) {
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

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::atol(line.c_str() + prefix.size());
    }
  }
  return -1;
}

long RssKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }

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
int64_t WaitReady(pid_t pid, int port, const std::string& what, int limit_s) {
  const int64_t give_up = NowNs() + limit_s * int64_t{1'000'000'000};
  for (;;) {
    if (Probe(port)) return NowNs();
    if (Exited(pid)) Die(what + " exited before it listened");
    if (NowNs() > give_up) Die(what + " did not listen in time");
    usleep(100);
  }
}

std::vector<std::string> SplitWords(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

DevApi StartDevApi(const std::string& path, int port,
                   const std::vector<std::string>& extra_args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  SpawnOptions o;
  o.stdout_fd = fds[1];
  std::vector<std::string> args = {"--port", std::to_string(port)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_t pid = Spawn(path, args, o);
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
  port = std::atoi(out.c_str() + colon + 1);
  if (port <= 0) Die("cannot read the port of kavo-dev-api");
  return {pid, port};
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

}  // namespace kavo::bench
