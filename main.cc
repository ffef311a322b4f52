// kavo-client-service: the background half of the desktop VPN client.
// Start-up runs on the main thread: configuration, logs, store, core
// service, then the local control server on the loopback interface.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "env/env.h"
#include "kvdb/kvdb.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "pb/kavo_server.h"
#include "platform/descriptors.h"
#include "platform/termination.h"
#include "rpc/kavo_server.h"
#include "rpc/local_listener.h"
#include "svc/kavo.h"

int main() {
  using namespace kavo;

  // Before any other thread exists: a request to end the service waits
  // until the handler below can stop the tunnel program.
  platform::HoldTerminationRequests();

  env::Setup();

  absl::StatusOr<logger::Logger*> structured = logger::Setup();
  if (!structured.ok()) log::Fatal("Cannot create logger");

  // The store and the service live until the process ends; nothing closes
  // them.
  absl::StatusOr<std::unique_ptr<kvdb::KVDB>> db = kvdb::NewDB("./db");
  if (!db.ok()) {
    // The fatal line is fixed; the line before it says why and where.
    log::Print(db.status().message());
    log::Fatal("Cannot create db");
  }
  svc::Service* service = svc::NewKavoService(db->release());

  // An interrupt, termination or hang-up (on Windows the console's close,
  // log-off and shut-down events) ends the service with status 0, but only
  // after the tunnel program has stopped, as on a Disconnect: the tunnel
  // must not outlive the service that controls it.
  std::string watching = platform::OnTerminationRequest(
      [service, logger = *structured](const char* request) {
        static std::once_flag once;
        std::call_once(once, [&] {
          log::Printf("main() %s received, stopping the tunnel program",
                      request);
          service->StopTunnelForShutdown();
          logger->Sync();
          std::fflush(nullptr);
          std::_Exit(0);
        });
      });
  if (!watching.empty()) {
    log::Printf("main() termination requests end the service at once - %s",
                watching);
  }

  rpc::KavoServer handler(service);

  grpc::ServerBuilder builder;
  kavo::pb::RegisterKavoServer(builder, &handler);

  // Connections count against the descriptor limit: take all that is
  // allowed before the listener sizes its cap from it.
  int descriptor_limit = platform::RaiseDescriptorLimit();
  const std::string& port = env::Var.Port;
  std::string listen_error;
  std::unique_ptr<grpc::Server> server;
  // Declared after the server, so that it stops before the server goes.
  std::unique_ptr<rpc::LocalListener> listener = rpc::LocalListener::Listen(
      builder, "127.0.0.1", port, descriptor_limit, &listen_error);
  if (listener != nullptr) {
    server = builder.BuildAndStart();
    if (server == nullptr) {
      listen_error = "listen tcp 127.0.0.1:" + port + ": cannot listen";
    }
  }
  if (server == nullptr) {
    (*structured)
        ->Error("Cannot start gRPC server on port " + port,
                {{"time", logger::TimeField()}, {"error", listen_error}});
    std::_Exit(1);
  }

  listener->Serve(server.get());
  log::Printf("RPC Service started on %s", port);
  server->Wait();
  (*structured)->Sync();
  return 0;
}
