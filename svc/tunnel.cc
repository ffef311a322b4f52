// Control of the tunnel program: start, stop with a grace period before a
// kill, and the status events "connected" and "disconnected".
//
// Each started program has one watcher task that hands "connected" over and
// then waits for the program's exit. An exit that no Disconnect asked for is
// noticed there: the record is emptied (if it still names that program) and
// "disconnected" is handed over, so the UI never shows a dead tunnel as up.
// Whether a Disconnect or the watcher owns the end of a program is decided
// under the service's lock, so each end publishes exactly one
// "disconnected".
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "env/env.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "logger/stack_trace.h"
#include "platform/process.h"
#include "svc/kavo.h"

namespace kavo::svc {

struct Service::Tunnel {
  explicit Tunnel(std::shared_ptr<platform::Process> p)
      : process(std::move(p)), connectedQueued(queued.get_future().share()) {}
  const std::shared_ptr<platform::Process> process;
  // Set under the service's lock by the Disconnect that stops this program.
  bool stopRequested = false;
  // Ready once this program's "connected" has its place on the event
  // channel; a "disconnected" for it is handed over only after that.
  std::promise<void> queued;
  const std::shared_future<void> connectedQueued;
};

namespace {

std::vector<std::string> TunnelArgs() {
  return {"--config",
          env::Var.ConfPath,
          "--verb",
          "2",
          "--script-security",
          "2",
          "--auth-nocache",
          "--dev-node",
          "VintorellKavo",
          "--windows-driver",
          "wintun"};
}

// Ends `process` after `grace` unless `done` was set by then. The sleep is
// not cut short by an earlier exit. An unexpected fault is recorded in the
// structured log and raised again, which ends the service.
void KillTimer(std::shared_ptr<platform::Process> process,
               std::shared_ptr<std::atomic<bool>> done, absl::Duration grace) {
  try {
    absl::SleepFor(grace);
    if (!done->load()) (void)process->Terminate();
  } catch (...) {
    logger::Default()->Error(
        "Runtime Panic disconnecting from VPN",
        {{"time", logger::TimeField()}, {"stack", logger::StackTrace()}});
    throw;
  }
}

}  // namespace

absl::Status Service::ConnectOVPN() {
  platform::StartResult started = platform::Process::Start(
      env::Var.OVPNPath, TunnelArgs(), platform::ChildOutput::kInherit);
  if (started.process == nullptr) {
    log::Printf("cmd.Start() failed with %s\n", started.error);
    return absl::FailedPreconditionError(started.error);
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(started.process));
  {
    MutexLock lock(&mu_);
    // A program recorded earlier is not stopped; the record names the newest.
    cmd_ = tunnel;
  }
  std::thread([this, tunnel] { watchTunnel(tunnel); }).detach();
  return absl::OkStatus();
}

void Service::watchTunnel(std::shared_ptr<Tunnel> tunnel) {
  ch_.Publish("connected", [&tunnel] { tunnel->queued.set_value(); });
  platform::ExitStatus status = tunnel->process->Wait();
  {
    MutexLock lock(&mu_);
    if (tunnel->stopRequested || cmd_ != tunnel) return;
    cmd_.reset();
  }
  log::Printf("svc::watchTunnel() tunnel program ended by itself: %s",
              status.ToString());
  ch_.Publish("disconnected");
}

void Service::DisconnectOVPN() {
  std::shared_ptr<Tunnel> tunnel;
  {
    MutexLock lock(&mu_);
    tunnel = cmd_;
    if (tunnel != nullptr) tunnel->stopRequested = true;
  }
  if (tunnel == nullptr) {
    log::Print("No connection...nothing to disconnect");
    return;
  }
  // On Windows the interrupt reaches the program only when it shares the
  // service's console; otherwise the kill timer ends it.
  (void)tunnel->process->Interrupt();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread(KillTimer, tunnel->process, done, kill_grace_).detach();
  (void)tunnel->process->Wait();
  done->store(true);
  {
    MutexLock lock(&mu_);
    // A Connect that ran meanwhile recorded a newer program: keep it, so
    // that it can still be stopped.
    if (cmd_ == tunnel) cmd_.reset();
  }
  // The UI must not see "disconnected" before the "connected" of the same
  // program, which its watcher may not have queued yet.
  tunnel->connectedQueued.wait();
  ch_.Publish("disconnected");
}

}  // namespace kavo::svc
