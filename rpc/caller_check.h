// Which local programs the control server serves: only those that run as
// the service's own account or as the system account (root; LocalSystem).
// Any other account's program is refused before any handler runs.
//
// Who a caller is comes from the system's record of the client's socket,
// found by the connection's exact addresses and ports (platform/
// peer_owner.h), never from anything the caller sends.
//
// - POSIX: the listener accepts each connection itself and checks it there
//   (CheckAcceptedConnection). A refused connection is closed at once, before
//   the RPC framework sees it, so it holds no descriptor and its client sees
//   the connection closed (no RPC status can be sent on a connection that
//   never reached the framework: the client's call fails UNAVAILABLE).
// - Windows: the framework accepts connections itself and cannot hand them
//   over, so the first call on each connection is checked
//   (CallerCheckedServer): a refused call is answered PERMISSION_DENIED with
//   kRefusedCallerText and reaches no handler. The decision is kept for the
//   connection, so its further calls cost a table lookup in memory.
//
// Each refused connection gives one line of the plain log, naming the
// account and the process, at most kRefusalLinesPerSecond a second
// (RefusalLog), so that a flood of refused connections cannot flood the log.
#ifndef KAVO_RPC_CALLER_CHECK_H_
#define KAVO_RPC_CALLER_CHECK_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "pb/kavo_server.h"
#include "platform/peer_owner.h"
#include "svc/mutex.h"

struct grpc_auth_context;

namespace kavo::rpc {

// The text a refused call is answered with. It names no secret and nothing
// of the service's state.
inline constexpr std::string_view kRefusedCallerText =
    "caller is not this service's user";

// The string form of the Windows system account's SID (LocalSystem).
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// At most this many refusal lines are written in any second.
inline constexpr int kRefusalLinesPerSecond = 5;

// Whether a client socket created by account `owner_uid` is served by a
// service whose effective uid is `service_uid`: the same account, or root.
bool IsServedUid(uint32_t owner_uid, uint32_t service_uid);

// Whether a client process whose token user is `owner_sid` is served by a
// service whose token user is `service_sid` (both "S-1-..." strings as the
// system writes them): the same user, or LocalSystem. An empty SID (one
// that could not be read) is never served.
bool IsServedSid(std::string_view owner_sid, std::string_view service_sid);

// The client end of a call's connection from the framework's peer text:
// "ipv4:a.b.c.d:port", or "ipv6:[::ffff:a.b.c.d]:port" (brackets also
// percent-encoded). Nothing for anything else: the server listens on IPv4
// loopback only, so no other peer can be one of its clients.
std::optional<platform::TcpEndpoint> ParsePeer(std::string_view peer);

// The outcome of looking up a connection's client.
struct Caller {
  bool served = false;
  // Who it is for the log: "uid 1001", "SID S-1-5-21-...", or, when the
  // owner could not be found, "an unknown account (<why>)".
  std::string account;
  // The client's process when known, else -1.
  long pid = -1;
  // POSIX (and Windows under Wine, by the host's tables): the inode of the
  // client's socket (0 when not found), from which its process can be found
  // for the log line; 0 elsewhere.
  uint64_t inode = 0;
};

// The log line for a refused connection: "rpc: refused a local connection
// from <account> (pid <pid>|pid unknown): <kRefusedCallerText>", followed,
// when `suppressed` > 0, by "; <n> more refused since the last such line".
std::string RefusalLine(std::string_view account, long pid,
                        int64_t suppressed);

// Bounds the refusal lines to `lines_per_second` in any window of one
// second that starts with a line. Safe for concurrent use.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RefusalLog(int lines_per_second = kRefusalLinesPerSecond,
                      Clock clock = std::chrono::steady_clock::now);

  // For one refused connection: returns true when its line may be written
  // now and sets *suppressed to the number of refusals whose lines were
  // left out since the last line written; returns false and counts this
  // refusal otherwise. The count is reported with the next line written.
  bool Take(int64_t* suppressed) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const int lines_per_second_;
  const Clock clock_;
  Mutex mu_;
  std::chrono::steady_clock::time_point window_start_ ABSL_GUARDED_BY(mu_);
  int lines_in_window_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t suppressed_ ABSL_GUARDED_BY(mu_) = 0;
};

#ifndef _WIN32
// Decides a connection the listener accepted (`fd`, the server's end) by
// the owner of its client socket: served when it is this process's
// effective uid or root; refused when it is another, or when the socket
// cannot be found (the client already closed it, the tables could not be
// read). Costs one netlink exchange on the served path; the client's
// process is not looked for here (see Caller::inode).
Caller CheckAcceptedConnection(int fd);
#endif

// Looks up the client of a new connection from the call's peer text.
using CallerLookup = std::function<Caller(const std::string& peer)>;

// The lookup by the system's tables where each call must be checked
// (Windows: the owner-pid TCP table and the owner's token user, against this
// process's token user; `port` is the server's listening port on
// 127.0.0.1). Null on systems whose listener checks each connection as it
// accepts it.
CallerLookup SystemCallerLookup(const std::string& port);

// The handler object to register: forwards each call to `inner` once its
// connection's caller is served, and answers PERMISSION_DENIED with
// kRefusedCallerText otherwise. The decision is kept per connection (by the
// connection's own security context in the framework, which a later
// connection never shares, even from the same address and port), for the
// kMaxKeptConnections connections seen last; an older one is looked up
// again on its next call. With a null lookup every call is forwarded
// unchecked. Safe for concurrent use.
class CallerCheckedServer : public pb::KavoServer {
 public:
  static constexpr size_t kMaxKeptConnections = 1024;

  // Checks with SystemCallerLookup(port). `inner` must outlive this object.
  CallerCheckedServer(pb::KavoServer* inner, const std::string& port);
  // Checks with `lookup` (null: no check).
  CallerCheckedServer(pb::KavoServer* inner, CallerLookup lookup,
                      RefusalLog::Clock clock = std::chrono::steady_clock::now);
  ~CallerCheckedServer() override;
  CallerCheckedServer(const CallerCheckedServer&) = delete;
  CallerCheckedServer& operator=(const CallerCheckedServer&) = delete;

  grpc::Status Login(grpc::ServerContext* ctx, const pb_kavo_sock::LoginReq*,
                     pb_kavo_sock::StandardResponse*) override;
  grpc::Status Logout(grpc::ServerContext* ctx, const pb_kavo_sock::EmptyReq*,
                      pb_kavo_sock::StandardResponse*) override;
  grpc::Status InitiateLogin(grpc::ServerContext* ctx,
                             const pb_kavo_sock::Username*,
                             pb_kavo_sock::InitiateLoginResponse*) override;
  grpc::Status LoginValidate(grpc::ServerContext* ctx,
                             const pb_kavo_sock::LoginValidateRequest*,
                             pb_kavo_sock::LoginResponse*) override;
  grpc::Status Register(grpc::ServerContext* ctx,
                        const pb_kavo_sock::RegisterReq*,
                        pb_kavo_sock::StandardResponse*) override;
  grpc::Status IsLoggedIn(grpc::ServerContext* ctx,
                          const pb_kavo_sock::EmptyReq*,
                          pb_kavo_sock::IsLoggedInResponse*) override;
  grpc::Status GetConnectionDetails(
      grpc::ServerContext* ctx, const pb_kavo_sock::EmptyReq*,
      pb_kavo_sock::ConnectionDetailsResponse*) override;
  grpc::Status Connect(grpc::ServerContext* ctx, const pb_kavo_sock::EmptyReq*,
                       pb_kavo_sock::StandardResponse*) override;
  grpc::Status Disconnect(grpc::ServerContext* ctx,
                          const pb_kavo_sock::EmptyReq*,
                          pb_kavo_sock::StandardResponse*) override;
  grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>* SockUpdates(
      grpc::CallbackServerContext* ctx, const pb_kavo_sock::EmptyReq*) override;
  grpc::Status ConnectionUpdate(grpc::ServerContext* ctx,
                                const pb_kavo_sock::ConnectionStatus*,
                                pb_kavo_sock::EmptyResponse*) override;

 private:
  // OK when the call's connection is served; PERMISSION_DENIED otherwise.
  grpc::Status Admit(grpc::ServerContextBase* ctx) ABSL_LOCKS_EXCLUDED(mu_);

  pb::KavoServer* const inner_;
  const CallerLookup lookup_;
  RefusalLog refusals_;
  Mutex mu_;
  // Each key holds a reference on the connection's security context, so
  // that its address cannot be reused by a later connection while kept.
  std::unordered_map<grpc_auth_context*, bool> decided_ ABSL_GUARDED_BY(mu_);
  std::deque<grpc_auth_context*> kept_order_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavo::rpc

#endif  // KAVO_RPC_CALLER_CHECK_H_
