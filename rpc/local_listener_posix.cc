#include <grpcpp/server_posix.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "logger/log.h"
#include "platform/listen.h"
#include "platform/peer_owner.h"
#include "rpc/caller_check.h"
#include "rpc/local_listener.h"

namespace kavo::rpc {

struct LocalListener::State {
  std::unique_ptr<platform::Listener> listener;
  std::thread accepting;
};

LocalListener::LocalListener(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

std::unique_ptr<LocalListener> LocalListener::Listen(
    grpc::ServerBuilder& builder, const std::string& host,
    const std::string& port, int descriptor_limit, std::string* error) {
  auto state = std::make_unique<State>();
  state->listener = platform::Listener::Open(
      host, port, ConnectionDescriptorCap(descriptor_limit), error);
  if (state->listener == nullptr) return nullptr;
  grpc::ResourceQuota quota("local-control");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  return std::unique_ptr<LocalListener>(new LocalListener(std::move(state)));
}

void LocalListener::Serve(grpc::Server* server) {
  platform::Listener* listener = state_->listener.get();
  state_->accepting = std::thread([listener, server] {
    RefusalLog refusals;
    for (int fd; (fd = listener->Accept()) >= 0;) {
      Caller caller = CheckAcceptedConnection(fd);
      if (!caller.served) {
        // Closed before anything of it is read: another account's program
        // holds no descriptor of the service and reaches no handler. Only
        // for the lines the log takes, the client's process is looked for
        // first, while our end keeps the client waiting with its socket
        // open; the walk of every process's descriptors then runs at most
        // kRefusalLinesPerSecond times a second, however many are refused.
        int64_t suppressed = 0;
        if (refusals.Take(&suppressed)) {
          long pid = caller.inode != 0
                         ? platform::FindProcessOfSocket(caller.inode)
                         : -1;
          ::close(fd);
          log::Print(RefusalLine(caller.account, pid, suppressed));
        } else {
          ::close(fd);
        }
        continue;
      }
      // The server owns the descriptor from here and closes it with the
      // connection.
      grpc::AddInsecureChannelFromFd(server, fd);
    }
    // Stopped, or the socket is gone. A stop comes from the destructor, after
    // the server's Wait returned; shutting down again is then harmless.
    server->Shutdown(std::chrono::system_clock::now());
  });
}

LocalListener::~LocalListener() {
  state_->listener->Stop();
  if (state_->accepting.joinable()) state_->accepting.join();
}

}  // namespace kavo::rpc
