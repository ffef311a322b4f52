// Control of the tunnel program: start, stop with a grace period before a
// kill, and the status events "connected" and "disconnected".
//
// Each started program has one watcher task that hands "connected" over and
// then waits for the program's exit, whoever causes it: a Disconnect, a
// Connect that replaces the program, the service's shutdown, or the program
// itself. The watcher alone hands "disconnected" over, so each program's end
// publishes exactly one event, after its "connected". A stop is owned by the
// first request for it (`stopRequested`, decided under the service's lock);
// a later request adds no task and no event.
//
// The profile file that a program reads is the one that was checked: it is
// written and held (platform::FileHold; on Windows nobody can change or
// replace it then) before the program starts, and the program keeps that
// hold until it has ended. A new profile is therefore written only when no
// program runs: a Connect that replaces a program writes its profile after
// the old program has ended, just before the new one starts.
//
// The tasks run on a pool that keeps its threads for reuse, and no task is
// ever left waiting for a status stream: events that no stream has taken
// yet wait in the event channel without a thread.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/time/time.h"
#include "env/env.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "logger/stack_trace.h"
#include "platform/process.h"
#include "svc/kavo.h"

namespace kavo::svc {

struct Service::Tunnel {
  Tunnel(std::shared_ptr<platform::Process> p,
         std::shared_ptr<platform::FileHold> h)
      : process(std::move(p)), profile(std::move(h)) {}
  const std::shared_ptr<platform::Process> process;
  // The hold on the profile file the program was started with. Dropped by
  // the watcher, under the service's lock, once the program has ended.
  std::shared_ptr<platform::FileHold> profile;
  // Set under the service's lock by the first request that stops this
  // program, and by the watcher once the program has ended.
  bool stopRequested = false;
  // Notified once this program's "disconnected" has been handed over.
  Notification ended;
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

std::chrono::milliseconds ToMillis(absl::Duration d) {
  return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

}  // namespace

absl::Status Service::installProfile(exchange::SecretBytes profile) {
  MutexLock profile_lock(&profile_mu_);
  bool held_by_tunnel;
  {
    MutexLock lock(&mu_);
    held_by_tunnel = switching_ || cmd_ != nullptr;
  }
  if (held_by_tunnel) {
    // The running program holds its file, so it cannot be replaced now; the
    // Connect that follows writes this profile once that program has ended.
    // A later exchange's profile replaces this one: the last one stands.
    pending_profile_ = std::move(profile);
    return absl::OkStatus();
  }
  pending_profile_.reset();
  return writeProfileLocked(profile.view());
}

absl::Status Service::writeProfileLocked(std::string_view profile) {
  // This service's own hold would refuse the replacement.
  profile_hold_.reset();
  platform::HeldFile written =
      platform::WriteFileAtomicAndHold(kProfilePath, profile);
  if (!written.error.empty()) {
    log::Print(written.error);
    return absl::InternalError(written.error);
  }
  profile_hold_ = std::move(written.hold);
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<platform::FileHold>> Service::profileForStart() {
  MutexLock profile_lock(&profile_mu_);
  if (pending_profile_.has_value()) {
    exchange::SecretBytes profile = std::move(*pending_profile_);
    pending_profile_.reset();
    if (absl::Status written = writeProfileLocked(profile.view());
        !written.ok()) {
      return written;
    }
  }
  return profile_hold_;
}

absl::Status Service::ConnectOVPN() {
  std::shared_ptr<Tunnel> old;
  bool stopOld = false;
  {
    MutexLock lock(&mu_);
    while (switching_) switched_.Wait();
    if (shuttingDown_) {
      return absl::UnavailableError("the service is shutting down");
    }
    switching_ = true;
    old = cmd_;
    if (old != nullptr && !old->stopRequested) {
      old->stopRequested = true;
      stopOld = true;
    }
  }
  absl::Cleanup done = [this] {
    MutexLock lock(&mu_);
    switching_ = false;
    switched_.SignalAll();
  };
  if (old != nullptr) {
    // The new profile has been fetched and checked, but not written: the
    // old program holds its own file until it has ended.
    if (stopOld) stopTunnel(old);
    (void)old->process->Wait();
    // The UI must see the old program's "disconnected" before the new
    // program's "connected".
    old->ended.WaitForNotification();
  }
  {
    MutexLock lock(&mu_);
    if (shuttingDown_) {
      return absl::UnavailableError("the service is shutting down");
    }
  }
  absl::StatusOr<std::shared_ptr<platform::FileHold>> profile =
      profileForStart();
  if (!profile.ok()) return profile.status();

  platform::StartResult started = platform::Process::Start(
      env::Var.OVPNPath, TunnelArgs(), platform::ChildOutput::kInherit);
  if (started.process == nullptr) {
    log::Printf("cmd.Start() failed with %s\n", started.error);
    return absl::FailedPreconditionError(started.error);
  }
  auto tunnel =
      std::make_shared<Tunnel>(std::move(started.process), *std::move(profile));
  bool keep;
  {
    MutexLock lock(&mu_);
    // A shutdown that began during the start waits for this Connect to end
    // (switching_), so it cannot miss the program: it is ended right here.
    keep = !shuttingDown_;
    if (keep) cmd_ = tunnel;
  }
  absl::Status watching =
      keep ? tasks_.Run([this, tunnel] { watchTunnel(tunnel); })
           : absl::UnavailableError("the service is shutting down");
  if (!watching.ok()) {
    // Without its watcher nobody could report or reap the program's end:
    // it must not run on unrecorded.
    {
      MutexLock lock(&mu_);
      if (cmd_ == tunnel) cmd_.reset();
    }
    (void)tunnel->process->Terminate();
    (void)tunnel->process->Wait();
    log::Printf("svc::ConnectOVPN() tunnel program stopped - %s",
                std::string(watching.message()));
    return watching;
  }
  return absl::OkStatus();
}

void Service::watchTunnel(std::shared_ptr<Tunnel> tunnel) {
  ch_.Publish("connected");
  platform::ExitStatus status = tunnel->process->Wait();
  bool byItself;
  {
    MutexLock lock(&mu_);
    byItself = !tunnel->stopRequested;
    tunnel->stopRequested = true;  // nothing is left to stop
    // Before the program is forgotten: a write that finds no program
    // recorded must find no hold of a program either.
    tunnel->profile.reset();
    if (cmd_ == tunnel) cmd_.reset();
  }
  if (byItself) {
    log::Printf("svc::watchTunnel() tunnel program ended by itself: %s",
                status.ToString());
  }
  ch_.Publish("disconnected");
  tunnel->ended.Notify();
}

void Service::stopTunnel(const std::shared_ptr<Tunnel>& tunnel) {
  // An unexpected fault is recorded in the structured log and raised again,
  // which ends the service.
  try {
    // On Windows the interrupt reaches the program only when it shares the
    // service's console; otherwise the kill below ends it.
    (void)tunnel->process->Interrupt();
    if (!tunnel->process->WaitFor(ToMillis(kill_grace_)).has_value()) {
      (void)tunnel->process->Terminate();
    }
  } catch (...) {
    logger::Default()->Error(
        "Runtime Panic disconnecting from VPN",
        {{"time", logger::TimeField()}, {"stack", logger::StackTrace()}});
    throw;
  }
}

void Service::DisconnectOVPN() {
  std::shared_ptr<Tunnel> tunnel;
  {
    MutexLock lock(&mu_);
    if (cmd_ != nullptr) {
      // A program that is stopping already has its stop under way.
      if (cmd_->stopRequested) return;
      cmd_->stopRequested = true;
      tunnel = cmd_;
    }
  }
  if (tunnel == nullptr) {
    log::Print("No connection...nothing to disconnect");
    return;
  }
  absl::Status stopping = tasks_.Run([this, tunnel] { stopTunnel(tunnel); });
  if (!stopping.ok()) {
    // No thread is left to time the grace period: end the program at once
    // rather than leave it running.
    log::Printf("svc::DisconnectOVPN() killing the tunnel program at once - %s",
                std::string(stopping.message()));
    (void)tunnel->process->Terminate();
  }
}

void Service::StopTunnelForShutdown() {
  std::shared_ptr<Tunnel> tunnel;
  {
    MutexLock lock(&mu_);
    shuttingDown_ = true;
    // A Connect under way either gives up before its start or records its
    // program before it lets go.
    while (switching_) switched_.Wait();
    tunnel = cmd_;
    if (tunnel != nullptr) tunnel->stopRequested = true;
  }
  if (tunnel == nullptr) return;
  // Stopped here even when a Disconnect stops it already: the process ends
  // right after, and must not leave the program behind.
  stopTunnel(tunnel);
  (void)tunnel->process->Wait();
}

}  // namespace kavo::svc
