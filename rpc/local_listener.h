// LocalListener: the loopback listener of the local control server, and the
// bounds on what that server takes on.
//
// On POSIX the service accepts connections itself and hands each one to the
// server. The framework's own accept loop stops for good on the first
// failed accept, "Too many open files" included, while the port stays open;
// this loop waits for descriptors instead, and caps how many connections may
// hold, so the rest of the service keeps a reserve. Each accepted
// connection is served only when its client runs as this service's account
// or root, and is closed at once otherwise (rpc/caller_check.h), so other
// accounts' programs take neither a handler nor a descriptor and the reserve
// stands only against the user's own programs. On Windows the framework
// listens itself, and each connection's caller is checked on its first call
// (CallerCheckedServer).
//
// Not thread-safe: used by the entry's thread only.
#ifndef KAVO_RPC_LOCAL_LISTENER_H_
#define KAVO_RPC_LOCAL_LISTENER_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace kavo::rpc {

// Calls that may run at once on the server's synchronous handler threads;
// a further call is answered RESOURCE_EXHAUSTED instead of taking a thread.
inline constexpr int kMaxServerThreads = 128;
// Open descriptors at which the listener stops taking connections, unless
// the descriptor limit calls for fewer.
inline constexpr int kMaxOpenDescriptors = 4096;
// Descriptors kept free for the rest of the service (store, remote API,
// tunnel program, lookups) when the limit is what bounds the connections.
inline constexpr int kReservedDescriptors = 64;

// The descriptor number from which accepted connections are refused, for a
// soft limit of `limit` descriptors (-1: no limit).
int ConnectionDescriptorCap(int limit);

class LocalListener {
 public:
  // Opens the listener on host:port and prepares `builder` for it, with the
  // thread bound above. `descriptor_limit` is the process's soft limit (-1:
  // none). On failure returns nullptr and sets *error to the listener's
  // error text ("listen tcp <host>:<port>: <operation>: <reason>").
  static std::unique_ptr<LocalListener> Listen(grpc::ServerBuilder& builder,
                                               const std::string& host,
                                               const std::string& port,
                                               int descriptor_limit,
                                               std::string* error);

  // Starts handing connections to `server`, on a thread of its own: on
  // POSIX those whose caller is served (see above), each refused one closed
  // and logged (rpc/caller_check.h). If the listener fails for good, the
  // server is shut down, so that its Wait returns. REQUIRES: `server` was built from the prepared builder and
  // outlives this object.
  void Serve(grpc::Server* server);

  // Stops accepting and waits for the accept thread.
  ~LocalListener();

  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

 private:
  struct State;
  explicit LocalListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kavo::rpc

#endif  // KAVO_RPC_LOCAL_LISTENER_H_
