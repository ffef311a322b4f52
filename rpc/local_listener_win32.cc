#include "platform/listen.h"
#include "rpc/local_listener.h"

namespace kavo::rpc {

struct LocalListener::State {};

LocalListener::LocalListener(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

std::unique_ptr<LocalListener> LocalListener::Listen(
    grpc::ServerBuilder& builder, const std::string& host,
    const std::string& port, int /*descriptor_limit*/, std::string* error) {
  // The framework reports a failed bind only as a null server, and the
  // start-up record must carry the listener's error text: probe first.
  *error = platform::ProbeListen(host, port);
  if (!error->empty()) return nullptr;
  grpc::ResourceQuota quota("local-control");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  // The framework makes, binds and listens on this socket itself, with no
  // hook for socket options and no way to hand it a socket bound here, so
  // SO_EXCLUSIVEADDRUSE cannot be set. It sets no SO_REUSEADDR either, and
  // Windows then refuses a bind of the same address and port to any other
  // account (WSAEACCES); only a program of the same user could share it,
  // and such a program is trusted as the UI is. Each call's caller is
  // checked by the handler object (CallerCheckedServer).
  builder.AddListeningPort(host + ":" + port,
                           grpc::InsecureServerCredentials());
  return std::unique_ptr<LocalListener>(
      new LocalListener(std::make_unique<State>()));
}

void LocalListener::Serve(grpc::Server* /*server*/) {}

LocalListener::~LocalListener() = default;

}  // namespace kavo::rpc
