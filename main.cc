// kavo-client-service: the background half of the desktop VPN client.
// Start-up runs on the main thread: configuration, logs, store, core
// service, then the local control server on the loopback interface.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "env/env.h"
#include "kvdb/kvdb.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "pb/kavo_server.h"
#include "platform/allocator.h"
#include "platform/descriptors.h"
#include "platform/dir_trust.h"
#include "platform/dumpable.h"
#include "platform/elevation.h"
#include "platform/leftovers.h"
#include "platform/std_streams.h"
#include "platform/termination.h"
#include "rpc/caller_check.h"
#include "rpc/kavo_server.h"
#include "rpc/local_listener.h"
#include "svc/kavo.h"

namespace {

namespace fs = std::filesystem;
using namespace kavo;

// Ends the service when `check` says that the object at `path` (shown as
// `what`) can be written by an account that the rule of platform/dir_trust.h
// does not allow, and warns when only its group can (not elevated): whoever
// can write it can plant or swap what the service keeps, reads or runs, the
// profile the tunnel program reads included. Nothing at the path passes
// when `may_be_missing`.
void EnforceTrust(const char* what, const std::string& path,
                  const platform::DirectoryCheck& check, bool may_be_missing) {
  switch (check.trust) {
    case platform::DirectoryTrust::kTrusted:
      return;
    case platform::DirectoryTrust::kMissing:
      if (may_be_missing) return;
      log::Fatalf("main() Cannot check the %s %s: it does not exist", what,
                  path);
    case platform::DirectoryTrust::kUnknown:
      log::Fatalf("main() Cannot check the %s %s: %s", what, path,
                  check.reason);
    case platform::DirectoryTrust::kUntrusted:
      log::Fatalf("main() Cannot use the %s %s: %s - %s", what, path,
                  check.reason, check.fix);
    case platform::DirectoryTrust::kGroupWritable:
      log::Printf("main() Warning about the %s %s: %s - %s", what, path,
                  check.reason, check.fix);
      return;
  }
}

void CheckStateDirectory(const char* what, const fs::path& dir,
                         bool may_be_missing, bool elevated) {
  const std::string path = dir.string();
  EnforceTrust(what, path, platform::CheckDirectory(path, elevated),
               may_be_missing);
}

// Elevated only: the store's files that exist (kvdb/kvdb.cc: the data file,
// its lock table, and the new data file an erase writes), the tunnel program
// (and, for a bare name, each place PATH searches before it), and the CA
// file of API_RPC_TLS. What an administrator does not control would act
// with the service's rights.
void CheckAdministratorsFiles(const fs::path& db) {
  for (const char* name : {"data.mdb", "lock.mdb", "compact.mdb"}) {
    const std::string path = (db / name).string();
    EnforceTrust("store file", path, platform::CheckFile(path, true),
                 /*may_be_missing=*/true);
  }
  // An empty name runs nothing; Connect reports it.
  if (!env::Var.OVPNPath.empty()) {
    std::vector<std::string> before;
    const std::string program =
        platform::ProgramThatWouldRun(env::Var.OVPNPath, &before);
    for (const std::string& candidate : before) {
      EnforceTrust("tunnel program",
                   candidate + " (searched in PATH before " + program + ")",
                   platform::CheckFileAndDirectoriesAbove(
                       candidate, platform::FileUse::kRun, true),
                   /*may_be_missing=*/true);
    }
    // A missing program fails each Connect, as it always did.
    EnforceTrust("tunnel program", program,
                 platform::CheckFileAndDirectoriesAbove(
                     program, platform::FileUse::kRun, true),
                 /*may_be_missing=*/true);
  }
  // "1" is the system's trust store. A missing file ends the service when
  // it is read, with its own line.
  const std::string& tls = env::Var.APIRPCTLS;
  if (!tls.empty() && tls != "1") {
    EnforceTrust("API's CA file", tls,
                 platform::CheckFileAndDirectoriesAbove(
                     tls, platform::FileUse::kRead, true),
                 /*may_be_missing=*/true);
  }
}

// Whether `conf_path` names the file at `profile`, after symbolic links are
// resolved; the file need not exist yet.
bool NamesFile(const std::string& conf_path, const fs::path& profile) {
  if (conf_path.empty()) return false;
  std::error_code ec;
  if (fs::equivalent(conf_path, profile, ec)) return true;
  const fs::path a = fs::weakly_canonical(fs::absolute(conf_path, ec), ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(profile, ec);
  return !ec && a == b;
}

// How often the service looks for freed memory to give back, and how much
// of it the allocator may keep for the calls to come.
constexpr auto kFreedMemoryCheck = std::chrono::seconds(5);
constexpr std::size_t kFreedMemorySlack = 1 << 20;

// How long the end of the service waits for the tunnel's last event to
// reach an open status stream.
constexpr auto kLastEventWait = std::chrono::seconds(1);

// Ends the service as a request to end it asks: the first request stops the
// tunnel program as a Disconnect would (on a thread of its own, so that a
// further request can still be taken), waits until its "disconnected" has
// reached an open status stream (at most kLastEventWait), and exits with
// status 0. A further request while that runs kills the tunnel program at
// once. Safe for concurrent use.
void EndService(svc::Service* service, logger::Logger* logger,
                const std::string& why) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    log::Printf("main() %s again", why);
    service->KillTunnelForShutdown();
    return;
  }
  log::Printf("main() %s, stopping the tunnel program", why);
  std::thread([service, logger] {
    service->StopTunnelForShutdown();
    (void)service->GetSockUpdatesChannel().WaitHandedOver(
        std::chrono::steady_clock::now() + kLastEventWait);
    logger->Sync();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main() {
  using namespace kavo;

  // Before any thread allocates: freed large blocks go back to the system,
  // and the threads share few arenas.
  platform::ReturnLargeBlocksWhenFreed();
  platform::UseFewArenas();

  // Before the first byte of either log: one LF per line on every system.
  platform::WriteStandardStreamsAsBytes();

  // First of all, before OpenSSL, gRPC or libcurl first initialises and
  // reads them (nothing of theirs runs before main), and before the tunnel
  // program could inherit them. Logged once the log exists.
  const env::UntrustedRemoval untrusted = env::RemoveUntrustedVariables();
  if (!untrusted.failed.empty()) {
    log::Fatalf("main() Cannot remove %s from the environment",
                std::string(untrusted.failed.front()));
  }

  // Before any other thread exists: a request to end the service waits
  // until the handler below can stop the tunnel program.
  platform::HoldTerminationRequests();

  // The service runs all day: what a burst of calls freed goes back to the
  // system within seconds of the burst. Its thread, like every other, is
  // started with the termination requests held, so only their watcher
  // takes them.
  platform::ReturnFreedMemoryPeriodically(kFreedMemoryCheck,
                                          kFreedMemorySlack);

  env::Setup();

  absl::StatusOr<logger::Logger*> structured = logger::Setup();
  if (!structured.ok()) log::Fatal("Cannot create logger");
  if (!untrusted.removed.empty()) {
    std::string names;
    for (std::string_view name : untrusted.removed) {
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    log::Printf(
        "main() removed from the environment, as they could load code, "
        "change whom the service trusts or expose its secrets: %s",
        names);
  }

  // Before the first secret enters memory: the stored token, a password.
  if (std::string error = platform::KeepMemoryPrivate(); !error.empty()) {
    log::Printf("main() core dumps stay possible - %s", error);
  }

  // The store and the profile file live in the working directory. A store
  // directory that does not exist yet is made owner-only by the store.
  std::error_code cwd_error;
  const fs::path cwd = fs::current_path(cwd_error);
  if (cwd_error) {
    log::Fatalf("main() Cannot check the working directory: %s",
                cwd_error.message());
  }
  const bool elevated = platform::RunsElevated();
  CheckStateDirectory("working directory", cwd, /*may_be_missing=*/false,
                      elevated);
  CheckStateDirectory("store directory", cwd / "db", /*may_be_missing=*/true,
                      elevated);
  if (elevated) CheckAdministratorsFiles(cwd / "db");

  // The profile policy checks what the service writes; the tunnel program
  // reads CONF_PATH. Any other file would reach the tunnel program, which
  // runs with the service's rights, unchecked.
  const fs::path profile = (cwd / svc::kProfilePath).lexically_normal();
  if (!NamesFile(env::Var.ConfPath, profile)) {
    log::Fatalf(
        "main() Cannot use CONF_PATH \"%s\": it is not %s in the working "
        "directory, the profile that the service writes and checks - set "
        "CONF_PATH to %s",
        env::Var.ConfPath, fs::path(svc::kProfilePath).filename().string(),
        profile.string());
  }

  // The store and the service live until the process ends; nothing closes
  // them.
  absl::StatusOr<std::unique_ptr<kvdb::KVDB>> db = kvdb::NewDB("./db");
  if (!db.ok()) {
    // The fatal line is fixed; the line before it says why and where.
    log::Print(db.status().message());
    log::Fatal("Cannot create db");
  }
  // Only now, with the store's lock held: a second service in this
  // directory ends at the lock above and so never removes a temporary file
  // that this one is about to rename.
  platform::LeftoverRemoval leftovers =
      platform::RemoveLeftoverTemporaries(svc::kProfilePath);
  if (leftovers.removed > 0) {
    log::Printf("main() removed %d leftover temporary profile file(s)",
                leftovers.removed);
  }
  if (!leftovers.error.empty()) {
    log::Printf("main() cannot remove a leftover temporary profile file - %s",
                leftovers.error);
  }
  svc::Service* service = svc::NewKavoService(db->release());

  // An interrupt, termination or hang-up (on Windows the console's close,
  // log-off and shut-down events) ends the service with status 0, but only
  // after the tunnel program has stopped, as on a Disconnect: the tunnel
  // must not outlive the service that controls it.
  std::string watching = platform::OnTerminationRequest(
      [service, logger = *structured](const char* request) {
        EndService(service, logger, std::string(request) + " received");
      });
  if (!watching.empty()) {
    log::Printf("main() termination requests end the service at once - %s",
                watching);
  }

  rpc::KavoServer handler(service);
  // Where the listener cannot check each connection as it accepts it
  // (Windows, whose listener the RPC framework owns), the first call on
  // each connection is checked instead; elsewhere this only forwards.
  rpc::CallerCheckedServer checked(&handler, env::Var.Port);

  grpc::ServerBuilder builder;
  kavo::pb::RegisterKavoServer(builder, &checked);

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
  // Returns only when the listener failed for good: the service then ends
  // as on a request to end it, the tunnel program stopped first.
  server->Wait();
  EndService(service, *structured, "the local listener failed");
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
