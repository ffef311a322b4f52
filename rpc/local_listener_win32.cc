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
  builder.AddListeningPort(host + ":" + port,
                           grpc::InsecureServerCredentials());
  return std::unique_ptr<LocalListener>(
      new LocalListener(std::make_unique<State>()));
}

void LocalListener::Serve(grpc::Server* /*server*/) {}

LocalListener::~LocalListener() = default;

}  // namespace kavo::rpc
