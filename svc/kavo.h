// Service: the core service. One instance per process, created by
// NewKavoService at start-up and living until the process ends; every local
// call, the tunnel tasks and the free-browsing check share it.
//
// Thread safety: safe for concurrent use. The fields that change (`cmd_`,
// `apiRPCConn_`, `apiRPCClient_`, `currentPrivateKey_`) are guarded by `mu_`,
// which is never held across a remote call, a process start or wait, a sleep
// or an event hand-over: operations copy what they need under the lock,
// release it, then act.
#ifndef KAVO_SVC_KAVO_H_
#define KAVO_SVC_KAVO_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "exchange/exchange.h"
#include "models/models.h"
#include "pb_api_rpc/api_rpc.grpc.pb.h"
#include "platform/file.h"
#include "svc/db_intf.h"
#include "svc/event_channel.h"
#include "svc/mutex.h"
#include "svc/remote.h"
#include "svc/worker_pool.h"

namespace kavo::svc {

// The store key of the session token.
inline constexpr char kTokenKey[] = "JWT";

// The name of the connect-profile file, in the working directory.
#ifdef _WIN32
inline constexpr char kProfilePath[] = ".\\conf.ovpn";
#else
inline constexpr char kProfilePath[] = "conf.ovpn";
#endif

class Service {
 public:
  // A service over `db`, not yet connected to the remote API (creation runs
  // ConnectToAPIRPC as its last step; see NewKavoService). `db` must outlive
  // the service. Tests construct services directly.
  explicit Service(dbIntf* db);
  // REQUIRES: no task that the service started (a tunnel's watcher or
  // stop) still runs. The process-wide instance is never
  // destroyed.
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Remote connection (remote.cc) ---

  // The connect step: reads the session token from the store and makes the
  // remote client with it, over the one channel to the remote API (dialled
  // by the first connect step). Ends the process when the target or the CA
  // file cannot be used.
  void ConnectToAPIRPC() ABSL_LOCKS_EXCLUDED(mu_);

  // The reconnect step: closes the remote client (its calls in flight fail)
  // and makes one with the token that the store holds now, as one step under
  // the lock.
  void reconectAPIRPCConn() ABSL_LOCKS_EXCLUDED(mu_);

  // --- Accounts (accounts.cc) ---

  // Registers a user. The error's text is the remote API's first reason, or
  // the call's error text.
  absl::Status Register(const models::Register& r) ABSL_LOCKS_EXCLUDED(mu_);

  // First step of the two-step sign-in. Returns the initiate-login token and
  // true on success.
  std::pair<std::string, bool> InitiateLogin(const std::string& mobile)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Second step: on success stores the session token and reconnects. Fails
  // (storing nothing) when the API's token fails CheckToken, when the store
  // refuses the write, or when a sign-out began after this call did.
  std::pair<models::User, bool> LoginValidate(
      const std::string& initiate_login_jwt, const std::string& otp)
      ABSL_LOCKS_EXCLUDED(mu_);

  // One-step sign-in: on success stores the session token and reconnects.
  // Fails as LoginValidate does.
  bool Login(const std::string& username, const std::string& password)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Forgets the session token and reconnects; no sign-in that began before
  // keeps its token afterwards. False when the store could not delete the
  // token (it then stays stored).
  bool Logout() ABSL_LOCKS_EXCLUDED(mu_);

  // Whether a usable session token is stored (the empty one included; see
  // CheckToken).
  bool IsLoggedIn();

  // --- Connect-profile exchange (exchange.cc) ---

  // Fetches the connect profile through a fresh P-256 key agreement, checks
  // it and writes it to the profile file. On failure the previous file is
  // left as it was and the error's text says which step failed.
  absl::Status GetConnectProfile() ABSL_LOCKS_EXCLUDED(mu_);

  // Opens an AES-GCM sealed profile (ciphertext followed by its 16-byte
  // tag) with `sharedSecret` as the key (16, 24 or 32 bytes).
  static absl::StatusOr<exchange::SecretBytes> decrypt(
      std::string_view ciphertextBytes, std::string_view nonce,
      std::string_view sharedSecret);

  // --- Tunnel program (tunnel.cc) ---
  //
  // At most one tunnel program runs at a time. Each started program has one
  // watcher task that hands "connected" over, waits until the program and
  // everything it started have ended, hands "disconnected" over and only
  // then forgets the program: exactly one of each per program, in that
  // order, whoever ended it, and no later program's "connected" before it.
  //
  // The last call wins. Every ConnectOVPN and DisconnectOVPN takes a number
  // in the order it arrives. Once a Disconnect and the Connects before it
  // have been carried out, no tunnel program runs (a program that one of
  // those Connects started meanwhile is stopped for it, with its
  // "connected" and its "disconnected"); once a Connect after a Disconnect
  // has been carried out, its program runs. At most one Connect waits for a
  // program to stop: a newer one takes its place.

  // Starts the tunnel program and records it. A program that runs already is
  // stopped first, as DisconnectOVPN stops it, and the new one starts once
  // the old one's "disconnected" has been handed over; this waits up to the
  // old program's grace period. Returns OK without starting anything when a
  // newer ConnectOVPN took this one's place while it waited (the newer one
  // starts the program for both). Fails, starting nothing, when a later
  // DisconnectOVPN cancelled it while it waited ("a later Disconnect
  // cancelled this Connect"), or during shutdown. A start failure or a
  // failure to start the watcher is returned (and logged); nothing is
  // recorded then.
  absl::Status ConnectOVPN() ABSL_LOCKS_EXCLUDED(mu_);

  // Asks the recorded tunnel program to stop: interrupt, kill after the
  // grace period. Returns at once; the watcher hands "disconnected" over
  // once the program has ended. Only the first request for a program acts;
  // a later one, while it is still stopping, does nothing at all. A
  // ConnectOVPN that waits for its turn is cancelled, and one that is
  // starting its program stops it again once it has started.
  void DisconnectOVPN() ABSL_LOCKS_EXCLUDED(mu_);

  // Stops the tunnel program for the end of the process: no further tunnel
  // starts, a Connect under way gives up, and the recorded program is
  // stopped as DisconnectOVPN stops it. Returns once it has ended and its
  // "disconnected" has been handed to the event channel, within its grace
  // period (plus the bounded wait for its process tree).
  void StopTunnelForShutdown() ABSL_LOCKS_EXCLUDED(mu_);

  // Kills the recorded tunnel program at once, for a second request to end
  // the service while StopTunnelForShutdown waits for the grace period.
  void KillTunnelForShutdown() ABSL_LOCKS_EXCLUDED(mu_);

  // The grace period between the interrupt and the kill for a program
  // started with a profile that asks for `explicit-exit-notify N` (N > 0):
  // the program waits N seconds after the interrupt to tell the server, so
  // the kill waits N + 2 seconds, at most 30; `otherwise` when N is 0.
  static absl::Duration GraceForExitNotify(int exit_notify_seconds,
                                           absl::Duration otherwise);

  // --- Free-browsing check (free_browsing.cc) ---

  // Runs the check loop on the calling thread until it is cancelled through
  // cancelFreeBrowsingCheckFunc.
  void CheckForFreeBrowsing();

  // --- Small operations (kavo.cc) ---

  EventChannel& GetSockUpdatesChannel() { return ch_; }
  models::ConnectionDetails GetConnectionDetails() const;

  // Opens `url` in the default browser through the system's URL handler
  // (platform::StartUrlHandler), without waiting for the browser. `url`
  // must be an absolute https:// address; any other text is logged and
  // nothing is started. On Windows, when the service runs elevated, the
  // handler runs with the desktop user's own unelevated token; when that
  // token cannot be had, the page is not opened (logged), never opened
  // elevated. One handler runs at a time: the call waits for its handler to
  // end (it hands the address over and exits), for at most kUrlHandlerWait,
  // and a request that arrives meanwhile is folded into it, so a caller that
  // repeats the request cannot multiply processes or threads. A handler that
  // cannot be started is logged.
  void OpenInBrowser(const std::string& url) ABSL_LOCKS_EXCLUDED(mu_);

  // --- For tests ---

  // Replaces where exchanges get their key pairs (GenerateKeyPair).
  // REQUIRES: no exchange runs.
  void SetKeyPairSourceForTest(exchange::KeyPairSource source) {
    key_source_ = std::move(source);
  }
  // The public point of the latest exchange's key pair (minimal X, Y), or
  // two empty texts before the first exchange.
  std::pair<std::string, std::string> CurrentPublicKeyForTest()
      ABSL_LOCKS_EXCLUDED(mu_);
  // Overrides the kill timer's grace period (5 seconds) for profiles that
  // ask for no exit notification.
  void SetKillGraceForTest(absl::Duration grace) { kill_grace_ = grace; }
  // Points of the tunnel's life where a test may hold a task to decide an
  // interleaving that timing would otherwise decide.
  enum class TunnelPoint {
    // The watcher has seen the program end and is about to hand
    // "disconnected" over.
    kBeforeDisconnected,
    // A Connect has its turn and is about to start its program.
    kBeforeStart,
    // A landing page's URL handler is about to be started.
    kBeforeUrlHandler,
  };
  // Runs `hook` at each of those points, on the task that reaches it.
  // REQUIRES: no tunnel task and no landing page runs.
  void SetTunnelHookForTest(std::function<void(TunnelPoint)> hook) {
    tunnel_hook_ = std::move(hook);
  }
  // Overrides the deadline of remote calls for connections made from now on.
  void SetRemoteCallDeadlineForTest(absl::Duration deadline)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Runs `hook` in every sign-in after the API's reply was accepted and
  // before the session token is kept. REQUIRES: no sign-in runs.
  void SetSignInHookForTest(std::function<void()> hook) {
    sign_in_hook_ = std::move(hook);
  }
  // The pool that runs the tunnel tasks.
  WorkerPool& TunnelTasksForTest() { return tasks_; }

 private:
  struct Tunnel;

  // The connect step under the lock (creation, or inside a reconnect).
  void connectLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The lazy client getter: connects when no client is present.
  std::shared_ptr<APIClient> getAPIRPCClient()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The current remote client, taken under the lock for a call made
  // without it.
  std::shared_ptr<APIClient> client() ABSL_LOCKS_EXCLUDED(mu_);
  // The reconnect step, for a caller that holds the lock.
  void reconnectLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // A sign-in's start: the client for its call and the session generation
  // it began in.
  std::pair<std::shared_ptr<APIClient>, uint64_t> signInStart()
      ABSL_LOCKS_EXCLUDED(mu_);
  // A sign-in's end: checks the session token the API issued, stores it and
  // reconnects, as one step under the lock, unless a sign-out has begun
  // since `generation`. `op` names the operation in the log lines.
  absl::Status keepSession(const char* op, uint64_t generation,
                           const std::string& token) ABSL_LOCKS_EXCLUDED(mu_);

  // One attempt of the exchange. `retryable` is set when it failed only
  // because the derived key had an unusable length.
  absl::Status exchangeOnce(bool* retryable) ABSL_LOCKS_EXCLUDED(mu_);
  // Writes the checked `profile` to the profile file and holds it, or, while
  // a tunnel program runs or is being replaced (it holds the file it read),
  // keeps it for ConnectOVPN to write once that program has ended.
  absl::Status installProfile(exchange::SecretBytes profile)
      ABSL_LOCKS_EXCLUDED(profile_mu_, mu_);
  // Replaces the profile file with `profile` and keeps the hold on it in
  // `profile_hold_`. Logs a failure.
  absl::Status writeProfileLocked(std::string_view profile)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(profile_mu_);
  // The profile file as a tunnel program about to start reads it.
  struct StartProfile {
    // The hold on the file (null when this service has written none).
    std::shared_ptr<platform::FileHold> hold;
    // Its `explicit-exit-notify` seconds (0: none).
    int exit_notify = 0;
  };
  // For a tunnel program about to start, once the one before it has ended:
  // writes the pending profile, if any, and returns the profile file.
  absl::StatusOr<StartProfile> profileForStart()
      ABSL_LOCKS_EXCLUDED(profile_mu_, mu_);
  // ConnectOVPN's wait for its turn. Returns true once this Connect (number
  // `call`) may start its program, with `starting_` set; false when a newer
  // Connect took its place; an error when it must give up.
  absl::StatusOr<bool> awaitTurn(uint64_t call) ABSL_LOCKS_EXCLUDED(mu_);
  // Marks `tunnel` as stopping when nobody stopped it yet; true when the
  // caller now owns its stop and must call launchStop.
  bool claimStop(Tunnel& tunnel) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs the stop of `tunnel` (see claimStop) on a task; without a thread,
  // kills the program at once.
  void launchStop(const std::shared_ptr<Tunnel>& tunnel, const char* op)
      ABSL_LOCKS_EXCLUDED(mu_);
  void watchTunnel(std::shared_ptr<Tunnel> tunnel) ABSL_LOCKS_EXCLUDED(mu_);
  // Hands `event` to the status channel.
  void publishEvent(const char* event) ABSL_LOCKS_EXCLUDED(mu_);
  // Interrupts `tunnel`'s program and kills it when it has not ended after
  // its grace period. Blocks until then.
  void stopTunnel(const std::shared_ptr<Tunnel>& tunnel)
      ABSL_LOCKS_EXCLUDED(mu_);
  void tunnelPoint(TunnelPoint point) {
    if (tunnel_hook_) tunnel_hook_(point);
  }

  EventChannel ch_;
  dbIntf* const db_;

  Mutex mu_;
  std::shared_ptr<Tunnel> cmd_ ABSL_GUARDED_BY(mu_);
  // Set while a ConnectOVPN starts its program (between leaving its wait and
  // recording the program): no other program may start meanwhile.
  bool starting_ ABSL_GUARDED_BY(mu_) = false;
  // Set while a watcher hands over the "disconnected" of a program that it
  // has forgotten already: no next program may start before that event.
  bool ending_ ABSL_GUARDED_BY(mu_) = false;
  // Numbers the Connects and Disconnects in the order they arrive.
  uint64_t tunnel_calls_ ABSL_GUARDED_BY(mu_) = 0;
  // The number of the latest Disconnect (0: none yet).
  uint64_t last_disconnect_ ABSL_GUARDED_BY(mu_) = 0;
  // The number of the one Connect that waits for its turn (0: none).
  uint64_t waiting_connect_ ABSL_GUARDED_BY(mu_) = 0;
  // Signalled whenever `cmd_`, `starting_`, `ending_`, `waiting_connect_`,
  // `last_disconnect_` or `shuttingDown_` changes.
  CondVar tunnel_changed_{&mu_};
  bool shuttingDown_ ABSL_GUARDED_BY(mu_) = false;
  // Set while a landing page's URL handler runs (for a few seconds at
  // most): further requests are folded into it.
  bool opening_page_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<APIConn> apiRPCConn_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<APIClient> apiRPCClient_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const exchange::KeyPair> currentPrivateKey_
      ABSL_GUARDED_BY(mu_);
  // Counts sign-outs. A sign-in keeps its token only when no sign-out began
  // after it did.
  uint64_t session_generation_ ABSL_GUARDED_BY(mu_) = 0;
  // The deadline of the remote client's calls.
  absl::Duration call_deadline_ ABSL_GUARDED_BY(mu_) =
      DefaultRemoteCallDeadline();

  // Serializes writes of the profile file; the last completed write stands.
  // Taken before `mu_` where both are held, never the other way round.
  Mutex profile_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  // The hold on the profile file as last written (platform::FileHold): on
  // Windows nobody can change or replace the file while it lives. Kept until
  // the next write; each tunnel program shares it until it has ended, so
  // the next write comes only after that.
  std::shared_ptr<platform::FileHold> profile_hold_
      ABSL_GUARDED_BY(profile_mu_);
  // The `explicit-exit-notify` seconds of the profile last written (0: none).
  int profile_exit_notify_ ABSL_GUARDED_BY(profile_mu_) = 0;
  // A checked profile that waits for the running tunnel program's end to be
  // written (see installProfile).
  std::optional<exchange::SecretBytes> pending_profile_
      ABSL_GUARDED_BY(profile_mu_);

  exchange::KeyPairSource key_source_ = exchange::GenerateKeyPair;
  absl::Duration kill_grace_ = absl::Seconds(5);
  std::function<void()> sign_in_hook_;
  std::function<void(TunnelPoint)> tunnel_hook_;
  // Runs the watchers and the stops; threads are reused across tunnels.
  WorkerPool tasks_{absl::Seconds(30)};
};

// Creates the process-wide service over `db` on the first call (connecting it
// to the remote API) and returns it; later calls return the same instance and
// ignore their argument. Concurrent first callers wait for the creation.
Service* NewKavoService(dbIntf* db);

// How long OpenInBrowser waits for its URL handler to end before the next
// request may start another.
inline constexpr absl::Duration kUrlHandlerWait = absl::Seconds(2);

// The landing page opened when the UI reports the tunnel up. An absolute
// https:// address: the URL handler looks a text without a scheme up as a
// file first (working directory, PATH, the user's file associations).
inline constexpr char kLandingPage[] = "https://www.kavo.example/";

// The free-browsing check's package-level operations: one public-address
// lookup with its log lines; whether an address is the partner egress
// address; and the cancel function of the latest check started (empty
// before the first start).
std::string checkMyIP();
bool isFreeBrowsing(std::string_view myIP);
std::function<void()> cancelFreeBrowsingCheckFunc();

}  // namespace kavo::svc

#endif  // KAVO_SVC_KAVO_H_
