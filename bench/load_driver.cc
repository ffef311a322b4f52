// load-driver: measures the service against a floor server in one run.
//
//   load-driver [--bin-dir DIR] [--json FILE] [--micro FILE] [--quick]
//               [--connect-only] [--wrap-service CMD] [--wrap-floor CMD]
//               [--tunnel LAB]
//   load-driver [--json FILE] --summarize RUN.json...
//
// Starts kavo-dev-api, kavo-client-service and floor-server from DIR
// (default: the directory of this program) on loopback ports, measures
// start-up, memory, unary latency, throughput, Connect, status-event and
// Disconnect latency, and prints one table of service, floor and their
// ratio. --micro merges the JSON of kavo_micro_bench into the table;
// --json writes every figure; --quick runs small counts (a smoke test, not a
// measurement). --connect-only measures only Connect, the status events and
// Disconnect (a shorter run for work on that path). --wrap-service /
// --wrap-floor run the long-lived service or floor under a command, split at
// spaces (a profiler such as "valgrind --tool=callgrind"); their figures are
// then not comparable. --tunnel measures only the real tunnel in the lab
// directory LAB (made by tests/support/tunnel-lab up; root only): Connect
// until the first packet through it, and Disconnect until the program has
// exited, against the same program started and interrupted directly.
// --summarize prints one table of the medians of several runs' --json
// files (and writes it with --json before it), with each ratio's spread.
//
// Every child's standard output and standard error go to /dev/null, so the
// service's log lines cost their formatting and a write(2) to /dev/null.
// Every wait is bounded; every loop is bounded in count and in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <lmdb.h>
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
#include "bench/real_tunnel.h"
#include "bench/support.h"
#include "exchange/exchange.h"
#include "nlohmann/json.hpp"
#include "pb/client_sock.grpc.pb.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "platform/file.h"
#include "platform/process.h"
#include "profile/profile.h"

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
  int first_calls = 400;       // new connections per server, one call each
  int tunnel_cycles = 20;      // real-tunnel cycles (--tunnel), each side
  int logouts = 40;            // sign-in and sign-out cycles, each side
};

constexpr Counts kQuick{.startups = 3,
                        .warm_calls = 500,
                        .unary_calls = 1000,
                        .unary_block = 250,
                        .throughput_s = 0.3,
                        .throughput_rounds = 1,
                        .connects = 10,
                        .items_per_connect = 5,
                        .first_calls = 40,
                        .tunnel_cycles = 3,
                        .logouts = 5};

constexpr auto kPhaseLimit = std::chrono::seconds(60);
// A sign-out removes the token (one committed transaction, as the floor's
// delete) and then erases it from the disk: the store is rewritten into a
// new file by an engine environment of its own (the live entries, one
// committed transaction, and a sync of the new file), the file replaces the
// old one (a rename and a sync of the directory) and the store is opened
// again. Each commit syncs twice (pages, then the meta page), so that is six
// syncs against the floor's four, two engine environments opened and closed
// (files opened, mapped, the meta pages read, the working buffers set up),
// and the local call; on this kind of machine about three times the floor.
constexpr double kLogoutTarget = 3.0;
constexpr auto kCallDeadline = std::chrono::seconds(10);

// ---------------------------------------------------------------------------
// Samples.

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

struct ServiceProcess {
  pid_t pid;
  int port;
  std::string dir;
};

// Starts the service in a fresh directory (so with an empty store), with
// `extra_env` beside its variables and its standard error on `stderr_fd`
// (-1: /dev/null).
ServiceProcess StartService(const Programs& p, int api_port,
                            bool wrapped = false,
                            const std::vector<std::string>& extra_env = {},
                            int stderr_fd = -1) {
  ServiceProcess s;
  s.dir = MakeTempDir();
  s.port = PickPort();
  SpawnOptions o;
  o.cwd = s.dir;
  o.stderr_fd = stderr_fd;
  o.env_overrides = {"OVPN_PATH=" + p.standin,
                     "CONF_PATH=" + s.dir + "/conf.ovpn",
                     "PORT=" + std::to_string(s.port),
                     "KAVO_GUI_CLIENT_ADDR=127.0.0.1:1",
                     "API_RPC_SERVER=127.0.0.1",
                     "API_RPC_PORT=" + std::to_string(api_port)};
  o.env_overrides.insert(o.env_overrides.end(), extra_env.begin(),
                         extra_env.end());
  o.env_removed = {"API_RPC_TLS"};
  s.pid = SpawnWrapped(wrapped ? p.service_wrapper : std::vector<std::string>{},
                       p.service, {}, o);
  return s;
}

struct FloorProcess {
  pid_t pid;
  int port;
  std::string dir;  // the working directory of the program it starts
};

// The floor server, with the stand-in of the tunnel program to start where
// a Trigger asks for it.
FloorProcess StartFloor(const Programs& p, bool wrapped = false) {
  FloorProcess f;
  f.port = PickPort();
  f.dir = MakeTempDir();
  f.pid = SpawnWrapped(wrapped ? p.floor_wrapper : std::vector<std::string>{},
                       p.floor, {std::to_string(f.port), p.standin, f.dir},
                       {});
  return f;
}

void StopFloor(const FloorProcess& f, int grace_s = 2) {
  Stop(f.pid, SIGTERM, grace_s);
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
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

// ---------------------------------------------------------------------------
// The figures.

struct Figures {
  Samples startup_service, startup_floor;
  long rss_start_service = 0, rss_start_floor = 0;
  long rss_warm_service = 0, rss_warm_floor = 0;
  long rss_end_service = 0, rss_end_floor = 0;
  // Of the end's resident set: private memory, and the pages of mapped
  // files (code, the store's data file).
  long anon_end_service = 0, anon_end_floor = 0;
  long file_end_service = 0, file_end_floor = 0;
  Samples is_logged_in, get_details, echo;
  Samples first_call_service, first_call_floor;
  double tput_service[2] = {0, 0}, tput_floor[2] = {0, 0};
  Samples connect, connect_floor, connect_floor_no_spawn,
      connect_floor_round_trip;
  Samples event_from_start, event_from_reply;
  Samples item_from_handover, item_from_reply;
  Samples disconnect;
  Samples logout, logout_floor;
  // The floor's items of that phase: handed over by a thread of the
  // floor's own right after it started a program, by the same thread with
  // none started, and inside the Trigger call.
  Samples event_from_publish, item_handover_paired, item_handover_own,
      item_handover_inline;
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
        StopFloor(fl);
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

// One call on a connection made for it, from the channel's creation to the
// reply: connect, the server's accept (the service checks the caller's
// account there; the floor checks nothing), the HTTP/2 handshake, the call.
// Service and floor alternate, each new connection closed before the next.
void MeasureFirstCalls(int service_port, int floor_port, int count,
                       Figures* f) {
  const auto until = std::chrono::steady_clock::now() + kPhaseLimit;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = [&args](int port) {
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials(), args);
  };
  for (int i = 0; i < count && std::chrono::steady_clock::now() < until; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool service = (i + k) % 2 == 0;
      int64_t t0 = NowNs();
      bool ok;
      if (service) {
        auto stub = pb_kavo_sock::Kavo::NewStub(channel(service_port));
        ok = CallIsLoggedIn(*stub);
      } else {
        auto stub = kavo_bench::Floor::NewStub(channel(floor_port));
        ok = CallEcho(*stub);
      }
      int64_t t1 = NowNs();
      if (!ok) Die("a first call on a new connection failed");
      (service ? f->first_call_service : f->first_call_floor).Add(t1 - t0);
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

// The parts of one floor connect, each from its start.
struct FloorTimes {
  int64_t no_spawn = 0;    // up to the program's start
  int64_t total = 0;       // up to the start's return
  int64_t round_trip = 0;  // and one unary round trip on the floor server
};

// One connect as cheaply as it can be done: a key pair, the remote call,
// key agreement and decryption, the profile check, the profile file written
// as the service writes it (the same atomic, owner-only replacement), then
// the start of the tunnel program. Then one Echo on the floor server, as
// the service answers its caller after the start: what a minimal gRPC
// server of the service's shape adds, with its answer overlapping the
// program's start-up as the service's reply does.
FloorTimes FloorConnect(const Programs& p, ConnectFloor& cf, FloorStub& floor) {
  FloorTimes times;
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
  times.no_spawn = NowNs() - t0;
  // Started as the service starts the tunnel program: through the platform
  // layer, its process tree bound to it.
  platform::StartResult started = platform::Process::Start(
      p.standin, {"--config", cf.dir + "/conf.ovpn", "--dir", cf.dir},
      platform::ChildOutput::kInherit, platform::ChildTree::kBound);
  times.total = NowNs() - t0;
  if (started.process == nullptr) Die(started.error);
  if (!CallEcho(floor)) Die("Echo on the floor server failed");
  times.round_trip = NowNs() - t0;
  (void)started.process->Interrupt();
  (void)started.process->Wait();
  return times;
}

// The service signs in with the demo account of the development API.
void SignIn(ServiceStub& svc) {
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

// Sign-out: the service's Logout, call to reply, against what any durable
// store pays to forget a sign-in: the same entry put and then deleted, each
// in a committed (synced) transaction of the storage engine, in a directory
// beside the service's. The service signs in before each (not timed).
void MeasureLogout(ServiceStub& svc, const Counts& n, Figures* f) {
  const std::string dir = MakeTempDir();
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != MDB_SUCCESS ||
      mdb_env_open(env, dir.c_str(), 0, 0600) != MDB_SUCCESS) {
    Die("cannot open a store in " + dir);
  }
  MDB_dbi dbi = 0;
  {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != MDB_SUCCESS ||
        mdb_dbi_open(txn, nullptr, 0, &dbi) != MDB_SUCCESS ||
        mdb_txn_commit(txn) != MDB_SUCCESS) {
      Die("cannot open the store's table in " + dir);
    }
  }
  // About the size of the stored token with its sealing.
  std::string key = "token", value(512, 'x');
  auto commit = [&](bool put) {
    MDB_txn* txn = nullptr;
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    if (mdb_txn_begin(env, nullptr, 0, &txn) != MDB_SUCCESS ||
        (put ? mdb_put(txn, dbi, &k, &v, 0) : mdb_del(txn, dbi, &k, nullptr)) !=
            MDB_SUCCESS ||
        mdb_txn_commit(txn) != MDB_SUCCESS) {
      Die("a transaction of the floor's store failed");
    }
  };
  const auto until = std::chrono::steady_clock::now() + kPhaseLimit;
  for (int i = 0; i < n.logouts && std::chrono::steady_clock::now() < until;
       ++i) {
    // Alternate which side goes first.
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        SignIn(svc);
        grpc::ClientContext ctx;
        SetDeadline(&ctx);
        pb_kavo_sock::EmptyReq req;
        pb_kavo_sock::StandardResponse res;
        const int64_t t0 = NowNs();
        const bool ok = svc.Logout(&ctx, req, &res).ok() && res.success();
        const int64_t t1 = NowNs();
        if (!ok) Die("Logout through the service failed");
        f->logout.Add(t1 - t0);
      } else {
        const int64_t t0 = NowNs();
        commit(true);
        commit(false);
        f->logout_floor.Add(NowNs() - t0);
      }
    }
  }
  mdb_env_close(env);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// One Trigger on the floor server and the item it hands to the open Items
// stream `items`: the item's hand-over stamp, its receive time and the time
// the Trigger's reply arrived. `how` is the request's data: empty (inside
// the call), "own-thread" or "start-then-own-thread" (floor.proto).
struct TriggeredItem {
  int64_t handed_over_ns, received_ns, reply_ns;
};

TriggeredItem TriggerItem(FloorStub& floor,
                          StreamReader<kavo_bench::Item>& items,
                          const std::string& how = "") {
  grpc::ClientContext ctx;
  SetDeadline(&ctx);
  kavo_bench::Blob req;
  req.set_data(how);
  kavo_bench::TriggerReply res;
  if (!floor.Trigger(&ctx, req, &res).ok() ||
      !res.handed_over()) {
    Die("Trigger on the floor server failed");
  }
  const int64_t reply_ns = NowNs();
  auto item = items.Next(std::chrono::milliseconds(5000));
  if (!item) Die("no item from the floor server within 5 s");
  return {static_cast<int64_t>(item->first.handed_over_ns()), item->second,
          reply_ns};
}

void MeasureConnect(const Programs& p, int api_port, ServiceProcess& s,
                    ServiceStub& svc, FloorStub& floor, const Counts& n,
                    Figures* f) {
  SignIn(svc);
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
    FloorTimes floor_times = FloorConnect(p, cf, floor);
    if (keep) {
      f->connect_floor.Add(floor_times.total);
      f->connect_floor_no_spawn.Add(floor_times.no_spawn);
      f->connect_floor_round_trip.Add(floor_times.round_trip);
    }

    // Floor: streamed items handed over inside the floor server.
    for (int k = 0; k < n.items_per_connect; ++k) {
      const TriggeredItem item = TriggerItem(floor, items);
      if (keep) {
        f->item_from_handover.Add(item.received_ns - item.handed_over_ns);
        f->item_from_reply.Add(item.received_ns - item.reply_ns);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(cf.dir, ec);
}

// Events timed from inside the service, as the floor's are: the time from
// the publication of "connected" (the service's own steady-clock stamp,
// logged when KAVO_TEST_ONLY_EVENT_STAMPS=1) until the driver has received
// it, against the time from the floor's hand-over of an item (its stamp)
// until the item is received. Both stamps are taken before the hand-over on
// the same clock, so no figure can be negative. A service of its own runs
// this phase, its standard error in a file: the long-lived one keeps
// writing its log lines to /dev/null, as the other rows assume. One cycle of
// each per round, the service first.
//
// The floor that the targets compare with is in the event's situation: a
// thread of the floor's own, woken by the Trigger call, starts the same
// stand-in program through the same platform call and hands its item over
// as soon as the start returns, as the service's watcher thread publishes
// "connected" as soon as the tunnel program has started, while the Connect
// call's reply goes out beside it; the new program then competes for the
// CPU with both hand-overs alike. Two rows without a target show the parts:
// the same thread's hand-over with no program started, and an item handed
// over inside the Trigger call, which leaves with the call's own reply to a
// client that is awake for that reply, a shorter path than any status
// event takes.
void MeasureEventHandOver(const Programs& p, int api_port, FloorStub& floor,
                          const Counts& n, Figures* f) {
  const std::string log_dir = MakeTempDir();
  const std::string log_path = log_dir + "/service.log";
  const int fd =
      open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot create " + log_path);
  ServiceProcess s =
      StartService(p, api_port, false, {"KAVO_TEST_ONLY_EVENT_STAMPS=1"}, fd);
  close(fd);
  WaitReady(s.pid, s.port, "kavo-client-service");
  auto svc = pb_kavo_sock::Kavo::NewStub(Dial(s.port));
  SignIn(*svc);
  StreamReader<pb_kavo_sock::SockUpdateResponse> events(
      [&svc](grpc::ClientContext* ctx) {
        return svc->SockUpdates(ctx, pb_kavo_sock::EmptyReq());
      });
  StreamReader<kavo_bench::Item> items([&floor](grpc::ClientContext* ctx) {
    return floor.Items(ctx, kavo_bench::Blob());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto next_event = [&events](const char* want) {
    auto ev = events.Next(std::chrono::milliseconds(5000));
    if (!ev || ev->first.type() != want) {
      Die(std::string("no \"") + want + "\" event within 5 s");
    }
    return ev->second;
  };
  auto call = [&svc](bool connect) {
    grpc::ClientContext ctx;
    SetDeadline(&ctx);
    pb_kavo_sock::StandardResponse res;
    grpc::Status st =
        connect ? svc->Connect(&ctx, pb_kavo_sock::EmptyReq(), &res)
                : svc->Disconnect(&ctx, pb_kavo_sock::EmptyReq(), &res);
    if (!st.ok() || !res.success()) Die("Connect or Disconnect failed");
  };

  const int warmup = std::min(5, n.connects / 2);
  std::vector<int64_t> received;  // of every "connected", warm-up included
  const auto until = std::chrono::steady_clock::now() + kPhaseLimit;
  for (int i = 0;
       i < n.connects + warmup && std::chrono::steady_clock::now() < until;
       ++i) {
    call(true);
    received.push_back(next_event("connected"));
    call(false);
    next_event("disconnected");

    const TriggeredItem started =
        TriggerItem(floor, items, "start-then-own-thread");
    const TriggeredItem own = TriggerItem(floor, items, "own-thread");
    const TriggeredItem inline_item = TriggerItem(floor, items);
    if (i >= warmup) {
      f->item_handover_paired.Add(started.received_ns -
                                  started.handed_over_ns);
      f->item_handover_own.Add(own.received_ns - own.handed_over_ns);
      f->item_handover_inline.Add(inline_item.received_ns -
                                  inline_item.handed_over_ns);
    }
  }
  svc.reset();
  Stop(s.pid);

  // The stamps, in the order of publication, which is the order received.
  std::vector<int64_t> published;
  {
    std::ifstream in(log_path);
    const std::string mark = "published \"connected\" at ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) {
        published.push_back(std::atoll(line.c_str() + at + mark.size()));
      }
    }
  }
  if (published.size() != received.size()) {
    Die("the service logged " + std::to_string(published.size()) +
        " publications of \"connected\" for " +
        std::to_string(received.size()) + " received");
  }
  for (size_t i = static_cast<size_t>(warmup); i < received.size(); ++i) {
    f->event_from_publish.Add(received[i] - published[i]);
  }
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  std::filesystem::remove_all(log_dir, ec);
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

// Prints `cells` as a Markdown table, its first row the header, each
// column as wide as its widest cell.
void PrintCells(const std::vector<std::vector<std::string>>& cells) {
  std::vector<size_t> w(cells.front().size(), 0);
  for (const auto& row : cells) {
    for (size_t c = 0; c < row.size(); ++c) {
      size_t cps = 0;
      for (unsigned char ch : row[c]) cps += (ch & 0xC0) != 0x80;
      w[c] = std::max(w[c], cps);
    }
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string line = "|";
    for (size_t c = 0; c < w.size(); ++c) {
      line += " " + Width(cells[i][c], w[c]) + " |";
    }
    std::printf("%s\n", line.c_str());
    if (i == 0) {
      std::string sep = "|";
      for (size_t c = 0; c < w.size(); ++c) {
        sep += std::string(w[c] + 2, '-') + "|";
      }
      std::printf("%s\n", sep.c_str());
    }
  }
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
  PrintCells(cells);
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
  j["max_ratio"] = num(r.max_ratio);
  j["min_ratio"] = num(r.min_ratio);
  j["max_value"] = num(r.max_value);
  return j;
}

// --summarize: the rows of several runs' JSON, by figure, each with the
// median of the service's, the floor's and the ratio's values, the spread
// of the ratio (lowest and highest) and the verdict on the median ratio,
// so that no single noisy run decides a target.
int Summarize(const std::vector<std::string>& paths,
              const std::string& json_path) {
  std::vector<Json> runs;
  for (const std::string& path : paths) {
    std::ifstream in(path);
    Json j = Json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("rows")) Die("cannot read " + path);
    runs.push_back(std::move(j));
  }
  auto number = [](const Json& v) {
    return v.is_number() ? v.get<double>() : static_cast<double>(NAN);
  };
  auto median = [](std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](double x) { return std::isnan(x); }),
            v.end());
    if (v.empty()) return static_cast<double>(NAN);
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  std::vector<std::vector<std::string>> cells = {
      {"figure", "service", "floor", "ratio", "spread", "target", ""}};
  Json out = Json::object();
  out["runs"] = runs.size();
  out["rows"] = Json::array();
  // The first run's rows, in its order; a figure missing from a run counts
  // in the others.
  for (const Json& first : runs.front()["rows"]) {
    const std::string figure = first["figure"].get<std::string>();
    Row r;
    r.figure = figure;
    r.unit = first["unit"].get<std::string>();
    r.max_ratio = number(first.value("max_ratio", Json()));
    r.min_ratio = number(first.value("min_ratio", Json()));
    r.max_value = number(first.value("max_value", Json()));
    std::vector<double> service, floor, ratio;
    for (const Json& run : runs) {
      for (const Json& row : run["rows"]) {
        if (row["figure"] != figure) continue;
        service.push_back(number(row["service"]));
        floor.push_back(number(row["floor"]));
        ratio.push_back(number(row["ratio"]));
      }
    }
    r.service = median(service);
    r.floor = median(floor);
    const double mid = median(ratio);
    double lo = NAN, hi = NAN;
    for (double x : ratio) {
      if (std::isnan(x)) continue;
      lo = std::isnan(lo) ? x : std::min(lo, x);
      hi = std::isnan(hi) ? x : std::max(hi, x);
    }
    // The verdict is the median ratio's: a row is judged as if its service
    // and floor were those of that run.
    Row judged = r;
    if (!std::isnan(mid)) {
      judged.service = mid;
      judged.floor = 1;
    }
    char rbuf[32] = "—", sbuf[48] = "—";
    if (!std::isnan(mid)) std::snprintf(rbuf, sizeof rbuf, "%.2fx", mid);
    if (!std::isnan(lo)) {
      std::snprintf(sbuf, sizeof sbuf, "%.2f to %.2fx", lo, hi);
    }
    const std::string verdict =
        std::isnan(mid) && !std::isnan(r.max_value) ? Verdict(r)
                                                    : Verdict(judged);
    cells.push_back({figure, Format(r.service, r.unit),
                     Format(r.floor, r.unit), rbuf, sbuf, Target(r), verdict});
    auto num = [](double v) { return std::isnan(v) ? Json(nullptr) : Json(v); };
    out["rows"].push_back({{"figure", figure},
                           {"unit", r.unit},
                           {"service_median", num(r.service)},
                           {"floor_median", num(r.floor)},
                           {"ratio_median", num(mid)},
                           {"ratio_lowest", num(lo)},
                           {"ratio_highest", num(hi)},
                           {"target", Target(r)},
                           {"verdict", verdict}});
  }
  PrintCells(cells);
  std::printf(
      "\nMedians of %zu runs; spread: the lowest and highest ratio of a "
      "single run. A verdict is the median ratio's.\n",
      runs.size());
  if (!json_path.empty()) {
    std::ofstream o(json_path);
    o << out.dump(2) << "\n";
    if (!o) Die("cannot write " + json_path);
  }
  return 0;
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

void WriteJson(const std::string& path, const std::vector<Row>& rows, Json out,
               const std::string& load_before, const std::string& load_after,
               double run_s, bool quick) {
  out["rows"] = Json::array();
  for (const Row& r : rows) out["rows"].push_back(RowJson(r));
  out["cores"] = std::thread::hardware_concurrency();
  out["load_average_before"] = load_before;
  out["load_average_after"] = load_after;
  out["driver_seconds"] = run_s;
  out["quick"] = quick;
  std::ofstream o(path);
  o << out.dump(2) << "\n";
  if (!o) Die("cannot write " + path);
}

// --tunnel: the service with the real program in the lab at `lab_dir`.
int RunTunnel(Programs p, const std::string& lab_dir, const Counts& n,
              const std::string& json_path) {
  const std::string load_before = LoadAverage();
  const int64_t run_start = NowNs();
  TunnelLab lab = ReadTunnelLab(lab_dir);
  DevApi api =
      StartDevApi(p.dev_api, 0, {"--profile", lab.dir + "/client.ovpn"});
  p.standin = lab.dir + "/openvpn";
  ServiceProcess s = StartService(p, api.port);
  WaitReady(s.pid, s.port, "kavo-client-service");
  auto svc = pb_kavo_sock::Kavo::NewStub(Dial(s.port));
  SignIn(*svc);

  std::fprintf(stderr, "load-driver: real tunnel, %d cycles each...\n",
               n.tunnel_cycles);
  const int warmup = n.tunnel_cycles >= 10 ? 2 : 1;
  TunnelSamples t = MeasureRealTunnel(lab, *svc, warmup, n.tunnel_cycles);
  svc.reset();
  Stop(s.pid);
  Stop(api.pid);
  {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  const double run_s = static_cast<double>(NowNs() - run_start) / 1e9;
  const std::string load_after = LoadAverage();

  auto samples = [](const std::vector<int64_t>& ns) {
    Samples out;
    for (int64_t v : ns) out.Add(v);
    return out;
  };
  Samples connect = samples(t.connect),
          connect_floor = samples(t.connect_floor);
  Samples disconnect = samples(t.disconnect),
          disconnect_floor = samples(t.disconnect_floor);
  const double ms = 1e6;
  char buf[200];
  std::vector<Row> rows;
  const std::string path =
      lab.delay_ms > 0
          ? "server " + std::to_string(lab.delay_ms) + " ms away each way"
          : "no path delay";
  std::snprintf(buf, sizeof buf,
                "real tunnel p50 (%s): Connect call to first packet through "
                "it (%zu) vs the program started directly",
                path.c_str(), connect.size());
  rows.push_back({buf, "ms", connect.Percentile(50) / ms,
                  connect_floor.Percentile(50) / ms, 1.05});
  rows.push_back({"real tunnel p90: Connect call to first packet through it",
                  "ms", connect.Percentile(90) / ms,
                  connect_floor.Percentile(90) / ms});
  Samples started = samples(t.started),
          started_floor = samples(t.started_floor);
  rows.push_back(
      {"real tunnel p50: Connect call to its reply vs the direct "
       "start until it returned",
       "ms", started.Percentile(50) / ms, started_floor.Percentile(50) / ms});
  rows.push_back(
      {"real tunnel p50: Disconnect call to the program's exit vs "
       "its interrupt sent directly",
       "ms", disconnect.Percentile(50) / ms,
       disconnect_floor.Percentile(50) / ms});
  rows.push_back({"real tunnel p90: Disconnect call to the program's exit",
                  "ms", disconnect.Percentile(90) / ms,
                  disconnect_floor.Percentile(90) / ms});
  PrintTable(
      rows,
      {"",
       "The tunnel program is OpenVPN (through the lab's program, which drops "
       "the two Windows-only options) against an OpenVPN server in another "
       "network namespace; the floor starts that same program with the "
       "command line the service gave it, and sends it the same interrupt.",
       lab.delay_ms > 0
           ? "The client reaches the server through a relay that delays each "
             "datagram by " +
                 std::to_string(lab.delay_ms) + " ms each way."
           : "Client and server are joined directly (a veth pair): no path "
             "delay.",
       "First packet: the first echo reply from the server's tunnel address, "
       "probed every 200 us from the client's namespace. Exit: the moment a "
       "pidfd of the program turns readable.",
       "Cycles alternate which side goes first. cores: " +
           std::to_string(std::thread::hardware_concurrency()) +
           "; load average before: " + load_before + ", after: " + load_after +
           "; driver run: " + Format(run_s, "s") + "."});
  if (!json_path.empty()) {
    Json out = Json::object();
    auto ms_list = [](const std::vector<int64_t>& ns) {
      Json list = Json::array();
      for (int64_t v : ns) list.push_back(static_cast<double>(v) / 1e6);
      return list;
    };
    out["tunnel_ms"] = {{"connect", ms_list(t.connect)},
                        {"connect_floor", ms_list(t.connect_floor)},
                        {"started", ms_list(t.started)},
                        {"started_floor", ms_list(t.started_floor)},
                        {"disconnect", ms_list(t.disconnect)},
                        {"disconnect_floor", ms_list(t.disconnect_floor)}};
    WriteJson(json_path, rows, std::move(out), load_before, load_after, run_s,
              n.connects == kQuick.connects);
  }
  return 0;
}

int Run(int argc, char** argv) {
  SetProgramName("load-driver");
  std::string bin_dir = SelfDir();
  std::string json_path, micro_path, service_wrapper, floor_wrapper, lab_dir;
  Counts n;
  bool connect_only = false;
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
    } else if (a == "--connect-only") {
      connect_only = true;
    } else if (a == "--tunnel" && i + 1 < argc) {
      lab_dir = argv[++i];
    } else if (a == "--summarize" && i + 1 < argc) {
      return Summarize(std::vector<std::string>(argv + i + 1, argv + argc),
                       json_path);
    } else {
      std::fprintf(stderr,
                   "usage: load-driver [--bin-dir DIR] [--json FILE] "
                   "[--micro FILE] [--quick] [--connect-only] "
                   "[--wrap-service CMD] [--wrap-floor CMD] [--tunnel LAB]\n"
                   "       load-driver [--json FILE] --summarize RUN.json...\n");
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

  if (!lab_dir.empty()) return RunTunnel(p, lab_dir, n, json_path);

  const std::string load_before = LoadAverage();
  const int64_t run_start = NowNs();
  Figures f;

  DevApi api = StartDevApi(p.dev_api);
  if (!connect_only) {
    std::fprintf(stderr, "load-driver: start-up...\n");
    MeasureStartup(p, api.port, n, &f);
  }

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

  if (!connect_only) {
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

    std::fprintf(stderr, "load-driver: first calls on new connections...\n");
    MeasureFirstCalls(s.port, fl.port, n.first_calls, &f);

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
  }

  std::fprintf(stderr, "load-driver: Connect, events, Disconnect...\n");
  MeasureConnect(p, api.port, s, *svc, *floor, n, &f);
  std::fprintf(stderr, "load-driver: events timed inside the service...\n");
  MeasureEventHandOver(p, api.port, *floor, n, &f);
  if (!connect_only) {
    std::fprintf(stderr, "load-driver: sign-out...\n");
    MeasureLogout(*svc, n, &f);
  }
  f.rss_end_service = RssKb(s.pid);
  f.rss_end_floor = RssKb(fl.pid);
  f.anon_end_service = StatusKb(s.pid, "RssAnon");
  f.anon_end_floor = StatusKb(fl.pid, "RssAnon");
  f.file_end_service = StatusKb(s.pid, "RssFile");
  f.file_end_floor = StatusKb(fl.pid, "RssFile");

  svc.reset();
  floor.reset();
  Stop(s.pid, SIGTERM, wrapped ? 60 : 2);
  StopFloor(fl, wrapped ? 60 : 2);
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
  if (!connect_only) {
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
                    growth(f.rss_start_floor, f.rss_warm_floor), NAN, NAN,
                    10.0});
    rows.push_back({"RSS at the end of the run", "MiB", f.rss_end_service / mib,
                    f.rss_end_floor / mib, 1.15});
    rows.push_back({"  of it anonymous (heap, stacks)", "MiB",
                    f.anon_end_service / mib, f.anon_end_floor / mib});
    rows.push_back({"  of it file-backed (code, mapped files)", "MiB",
                    f.file_end_service / mib, f.file_end_floor / mib});
    std::snprintf(buf, sizeof buf, "unary p50, IsLoggedIn vs Echo (%zu calls)",
                  f.is_logged_in.size());
    rows.push_back({buf, "us", f.is_logged_in.Percentile(50) / us,
                    f.echo.Percentile(50) / us, 1.2});
    rows.push_back({"unary p99, IsLoggedIn vs Echo", "us",
                    f.is_logged_in.Percentile(99) / us,
                    f.echo.Percentile(99) / us, 1.5});
    rows.push_back({"unary p50, GetConnectionDetails vs Echo", "us",
                    f.get_details.Percentile(50) / us,
                    f.echo.Percentile(50) / us, 1.2});
    rows.push_back({"unary p99, GetConnectionDetails vs Echo", "us",
                    f.get_details.Percentile(99) / us,
                    f.echo.Percentile(99) / us, 1.5});
    std::snprintf(buf, sizeof buf,
                  "first call on a new connection p50, IsLoggedIn vs Echo "
                  "(%zu)",
                  f.first_call_service.size());
    rows.push_back({buf, "us", f.first_call_service.Percentile(50) / us,
                    f.first_call_floor.Percentile(50) / us, 1.2});
    rows.push_back({"first call on a new connection p99, IsLoggedIn vs Echo",
                    "us", f.first_call_service.Percentile(99) / us,
                    f.first_call_floor.Percentile(99) / us});
    // What a new connection costs the service beyond the floor, less what
    // its call costs beyond the floor's on a connection already made: the
    // caller check at accept and the hand-over of the descriptor.
    rows.push_back(
        {"new connection's own excess p50: (first call - unary) service "
         "minus floor",
         "us",
         (f.first_call_service.Percentile(50) - f.is_logged_in.Percentile(50) -
          f.first_call_floor.Percentile(50) + f.echo.Percentile(50)) /
             us,
         NAN});
    for (int c = 0; c < 2; ++c) {
      std::snprintf(buf, sizeof buf,
                    "throughput, %d clients, IsLoggedIn vs Echo",
                    kConcurrency[c]);
      rows.push_back(
          {buf, "calls/s", f.tput_service[c], f.tput_floor[c], NAN, 0.9});
    }
  }
  std::snprintf(buf, sizeof buf,
                "Connect p50, call to reply (%zu) vs API call + crypto + spawn",
                f.connect.size());
  rows.push_back({buf, "ms", f.connect.Percentile(50) / ms,
                  f.connect_floor.Percentile(50) / ms});
  rows.push_back({"Connect p99 vs API call + crypto + spawn", "ms",
                  f.connect.Percentile(99) / ms,
                  f.connect_floor.Percentile(99) / ms});
  rows.push_back(
      {"Connect p50 vs API call + crypto + spawn + one local round trip", "ms",
       f.connect.Percentile(50) / ms,
       f.connect_floor_round_trip.Percentile(50) / ms, 1.3});
  rows.push_back(
      {"Connect p99 vs API call + crypto + spawn + one local round trip", "ms",
       f.connect.Percentile(99) / ms,
       f.connect_floor_round_trip.Percentile(99) / ms});
  rows.push_back({"Connect p50 vs API call + crypto alone", "ms",
                  f.connect.Percentile(50) / ms,
                  f.connect_floor_no_spawn.Percentile(50) / ms});
  rows.push_back({"Connect p99 vs API call + crypto alone", "ms",
                  f.connect.Percentile(99) / ms,
                  f.connect_floor_no_spawn.Percentile(99) / ms});
  std::snprintf(buf, sizeof buf,
                "event p50: published inside the service to \"connected\" "
                "received vs item handed over by a floor thread right after "
                "it started the program (%zu)",
                f.event_from_publish.size());
  rows.push_back({buf, "us", f.event_from_publish.Percentile(50) / us,
                  f.item_handover_paired.Percentile(50) / us, 1.3});
  rows.push_back({"event p99: published inside the service to \"connected\" "
                  "received vs item handed over by a floor thread right "
                  "after it started the program",
                  "us", f.event_from_publish.Percentile(99) / us,
                  f.item_handover_paired.Percentile(99) / us, 1.5});
  // The same events against the floor's other hand-overs, without targets.
  for (const auto& [how, items] :
       {std::pair<const char*, Samples*>{
            "by a floor thread, no program started", &f.item_handover_own},
        {"inside the Trigger call, with its reply", &f.item_handover_inline}}) {
    for (const int p : {50, 99}) {
      rows.push_back({"event p" + std::to_string(p) +
                          ": published inside the service vs item handed "
                          "over " +
                          how,
                      "us", f.event_from_publish.Percentile(p) / us,
                      items->Percentile(p) / us});
    }
  }
  rows.push_back(
      {"event p50: tunnel start (stand-in's first instruction, a lower bound) "
       "to "
       "\"connected\" received vs item hand-over to received",
       "us", f.event_from_start.Percentile(50) / us,
       f.item_from_handover.Percentile(50) / us});
  rows.push_back(
      {"event p99: tunnel start to \"connected\" received vs item hand-over to "
       "received",
       "us", f.event_from_start.Percentile(99) / us,
       f.item_from_handover.Percentile(99) / us});
  rows.push_back(
      {"event p50: reply received to event received (Connect vs Trigger)", "us",
       f.event_from_reply.Percentile(50) / us,
       f.item_from_reply.Percentile(50) / us});
  if (!connect_only) {
    std::snprintf(buf, sizeof buf,
                  "Logout p50, call to reply (%zu) vs store put + delete, "
                  "each committed",
                  f.logout.size());
    rows.push_back({buf, "ms", f.logout.Percentile(50) / ms,
                    f.logout_floor.Percentile(50) / ms, kLogoutTarget});
    rows.push_back({"Logout p99 vs store put + delete, each committed", "ms",
                    f.logout.Percentile(99) / ms,
                    f.logout_floor.Percentile(99) / ms});
  }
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
    WriteJson(json_path, rows, std::move(out), load_before, load_after, run_s,
              n.connects == kQuick.connects);
  }
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) { return kavo::bench::Run(argc, argv); }
