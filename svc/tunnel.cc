// Control of the tunnel program: start, stop with a grace period before a
// kill, and the status events "connected" and "disconnected".
//
// Each started program has one watcher task that hands "connected" over and
// then waits for the program's end (and that of everything it started),
// whoever causes it: a Disconnect, a Connect that replaces the program, the
// service's shutdown, or the program itself. The watcher alone hands
// "disconnected" over, and only then forgets the program, so each program's
// end publishes exactly one event, after its "connected", and no next
// program can start (and publish its "connected") before it. A stop is
// owned by the first request for it (`stopRequested`, decided under the
// service's lock); a later request adds no task and no event.
//
// The last call wins: Connects and Disconnects are numbered as they arrive.
// A Connect that must wait for a program to stop waits in the one place
// there is (`waiting_connect_`); a newer Connect takes that place and the
// older one is answered at once, and a later Disconnect cancels it. A
// Disconnect that arrives while a Connect starts its program has that
// program stopped as soon as it is recorded. So no call waits for more than
// one program's stop, and nothing the user asked for last is undone by a
// call that came before it.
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
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "env/env.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "logger/stack_trace.h"
#include "platform/process.h"
#include "profile/profile.h"
#include "svc/kavo.h"

namespace kavo::svc {

struct Service::Tunnel {
  Tunnel(std::shared_ptr<platform::Process> p,
         std::shared_ptr<platform::FileHold> h, absl::Duration g)
      : process(std::move(p)), profile(std::move(h)), grace(g) {}
  const std::shared_ptr<platform::Process> process;
  // The hold on the profile file the program was started with. Dropped by
  // the watcher, under the service's lock, once the program has ended.
  std::shared_ptr<platform::FileHold> profile;
  // How long a stop waits after the interrupt before it kills the program.
  const absl::Duration grace;
  // Set under the service's lock by the first request that stops this
  // program, and by the watcher once the program has ended.
  bool stopRequested = false;
  // Notified once this program's "disconnected" has been handed over.
  Notification ended;
};

namespace {

// The answer of a Connect that a later Disconnect cancelled while it waited
// for its turn.
constexpr char kCancelledByDisconnect[] =
    "a later Disconnect cancelled this Connect";

// The longest grace period a profile can ask for.
constexpr absl::Duration kMaxGrace = absl::Seconds(30);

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

absl::Duration Service::GraceForExitNotify(int exit_notify_seconds,
                                           absl::Duration otherwise) {
  if (exit_notify_seconds <= 0) return otherwise;
  // The program tells the server N seconds after the interrupt and then
  // cleans up (routes, DNS settings); two seconds more cover that.
  return std::min(absl::Seconds(exit_notify_seconds) + absl::Seconds(2),
                  kMaxGrace);
}

absl::Status Service::installProfile(exchange::SecretBytes profile) {
  MutexLock profile_lock(&profile_mu_);
  bool held_by_tunnel;
  {
    MutexLock lock(&mu_);
    held_by_tunnel = starting_ || cmd_ != nullptr;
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
  profile_exit_notify_ = profile::ExitNotifySeconds(profile);
  return absl::OkStatus();
}

absl::StatusOr<Service::StartProfile> Service::profileForStart() {
  MutexLock profile_lock(&profile_mu_);
  if (pending_profile_.has_value()) {
    exchange::SecretBytes profile = std::move(*pending_profile_);
    pending_profile_.reset();
    if (absl::Status written = writeProfileLocked(profile.view());
        !written.ok()) {
      return written;
    }
  }
  return StartProfile{profile_hold_, profile_exit_notify_};
}

bool Service::claimStop(Tunnel& tunnel) {
  if (tunnel.stopRequested) return false;
  tunnel.stopRequested = true;
  return true;
}

void Service::launchStop(const std::shared_ptr<Tunnel>& tunnel,
                         const char* op) {
  absl::Status stopping = tasks_.Run([this, tunnel] { stopTunnel(tunnel); });
  if (!stopping.ok()) {
    // No thread is left to time the grace period: end the program at once
    // rather than leave it running.
    log::Printf("%s killing the tunnel program at once - %s", op,
                std::string(stopping.message()));
    (void)tunnel->process->Terminate();
  }
}

absl::StatusOr<bool> Service::awaitTurn(uint64_t call) {
  while (true) {
    std::shared_ptr<Tunnel> to_stop;
    {
      MutexLock lock(&mu_);
      while (true) {
        const bool mine = waiting_connect_ == call;
        if (shuttingDown_ || last_disconnect_ > call) {
          if (mine) waiting_connect_ = 0;
          tunnel_changed_.SignalAll();
          if (shuttingDown_) {
            return absl::UnavailableError("the service is shutting down");
          }
          return absl::CancelledError(kCancelledByDisconnect);
        }
        if (!mine) return false;
        if (!starting_ && !ending_ && cmd_ == nullptr) {
          waiting_connect_ = 0;
          starting_ = true;
          tunnel_changed_.SignalAll();
          return true;
        }
        // The running program gives way to this Connect, as to a
        // Disconnect, unless its stop is under way already.
        if (cmd_ != nullptr && claimStop(*cmd_)) {
          to_stop = cmd_;
          break;
        }
        tunnel_changed_.Wait();
      }
    }
    launchStop(to_stop, "svc::ConnectOVPN()");
  }
}

absl::Status Service::ConnectOVPN() {
  uint64_t call;
  {
    MutexLock lock(&mu_);
    if (shuttingDown_) {
      return absl::UnavailableError("the service is shutting down");
    }
    call = ++tunnel_calls_;
    // A Connect that waits for its turn already gives its place to this one.
    waiting_connect_ = call;
    tunnel_changed_.SignalAll();
  }
  absl::StatusOr<bool> turn = awaitTurn(call);
  if (!turn.ok()) return turn.status();
  if (!*turn) {
    log::Print("svc::ConnectOVPN() a newer Connect starts the tunnel instead");
    return absl::OkStatus();
  }
  // From here on `starting_` is set: this Connect alone may start a program.
  auto not_starting = [this] {
    MutexLock lock(&mu_);
    starting_ = false;
    tunnel_changed_.SignalAll();
  };
  tunnelPoint(TunnelPoint::kBeforeStart);
  absl::StatusOr<StartProfile> profile = profileForStart();
  if (!profile.ok()) {
    not_starting();
    return profile.status();
  }

  platform::StartResult started = platform::Process::Start(
      env::Var.OVPNPath, TunnelArgs(), platform::ChildOutput::kInherit);
  if (started.process == nullptr) {
    not_starting();
    log::Printf("cmd.Start() failed with %s\n", started.error);
    return absl::FailedPreconditionError(started.error);
  }
  auto tunnel = std::make_shared<Tunnel>(
      std::move(started.process), std::move(profile->hold),
      GraceForExitNotify(profile->exit_notify, kill_grace_));
  bool keep;
  bool stop_now = false;
  {
    MutexLock lock(&mu_);
    starting_ = false;
    // A shutdown that began during the start waits for this Connect's start
    // to end (starting_), so it cannot miss the program: it is ended right
    // here.
    keep = !shuttingDown_;
    if (keep) {
      cmd_ = tunnel;
      // A Disconnect that came during the start finds no program; its stop
      // is made here, now that there is one.
      stop_now = last_disconnect_ > call && claimStop(*tunnel);
    }
    tunnel_changed_.SignalAll();
  }
  absl::Status watching =
      keep ? tasks_.Run([this, tunnel] { watchTunnel(tunnel); })
           : absl::UnavailableError("the service is shutting down");
  if (!watching.ok()) {
    // Without its watcher nobody could report or reap the program's end:
    // it must not run on unrecorded.
    (void)tunnel->process->Terminate();
    (void)tunnel->process->Wait();
    {
      MutexLock lock(&mu_);
      if (cmd_ == tunnel) cmd_.reset();
      tunnel_changed_.SignalAll();
    }
    log::Printf("svc::ConnectOVPN() tunnel program stopped - %s",
                std::string(watching.message()));
    return watching;
  }
  if (stop_now) launchStop(tunnel, "svc::DisconnectOVPN()");
  return absl::OkStatus();
}

namespace {

// For the benchmarks only: with KAVO_TEST_ONLY_EVENT_STAMPS=1 in the
// environment, each status event's publication is logged with the steady
// clock's reading taken just before it (nanoseconds; CLOCK_MONOTONIC on
// Linux), so that a benchmark can time the hand-over from inside the
// service, as it times its floor's. It adds a log line and nothing else.
bool StampEvents() {
  static const bool on = [] {
    const char* v = std::getenv("KAVO_TEST_ONLY_EVENT_STAMPS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

}  // namespace

void Service::publishEvent(const char* event) {
  const auto at = std::chrono::steady_clock::now();
  ch_.Publish(event);
  if (StampEvents()) {
    log::Printf("svc::watchTunnel() published \"%s\" at %d ns", event,
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    at.time_since_epoch())
                    .count());
  }
}

void Service::watchTunnel(std::shared_ptr<Tunnel> tunnel) {
  publishEvent("connected");
  // Returns once the program and what is left of its process tree are gone,
  // so nothing of it holds the tunnel device when the next one starts.
  platform::ExitStatus status = tunnel->process->Wait();
  bool byItself;
  {
    MutexLock lock(&mu_);
    byItself = !tunnel->stopRequested;
    tunnel->stopRequested = true;  // nothing is left to stop
    // Before the program is forgotten: a write that finds no program
    // recorded must find no hold of a program either.
    tunnel->profile.reset();
    // Forgotten before its "disconnected" goes out, so that a Disconnect
    // sent by a UI that has read the event finds nothing to stop; but no
    // next program starts until the event is in the channel.
    if (cmd_ == tunnel) cmd_.reset();
    ending_ = true;
  }
  if (byItself) {
    log::Printf("svc::watchTunnel() tunnel program ended by itself: %s",
                status.ToString());
  }
  tunnelPoint(TunnelPoint::kBeforeDisconnected);
  publishEvent("disconnected");
  {
    // Only now may the next program start: its "connected" follows this
    // "disconnected" in the channel.
    MutexLock lock(&mu_);
    ending_ = false;
    tunnel_changed_.SignalAll();
  }
  tunnel->ended.Notify();
}

void Service::stopTunnel(const std::shared_ptr<Tunnel>& tunnel) {
  // An unexpected fault is recorded in the structured log and raised again,
  // which ends the service.
  try {
    // On Windows the interrupt reaches the program only when it shares the
    // service's console; otherwise the kill below ends it.
    (void)tunnel->process->Interrupt();
    if (!tunnel->process->WaitFor(ToMillis(tunnel->grace)).has_value()) {
      log::Printf(
          "svc::DisconnectOVPN() the tunnel program was still running %s "
          "after its interrupt - killing it",
          absl::FormatDuration(tunnel->grace));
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
  std::shared_ptr<Tunnel> to_stop;
  bool anything;
  {
    MutexLock lock(&mu_);
    last_disconnect_ = ++tunnel_calls_;
    // A Connect that waits is cancelled by the number above; one that
    // starts its program stops it once it is recorded.
    anything = cmd_ != nullptr || starting_ || waiting_connect_ != 0;
    // A program that is stopping already has its stop under way.
    if (cmd_ != nullptr && claimStop(*cmd_)) to_stop = cmd_;
    tunnel_changed_.SignalAll();
  }
  if (!anything) {
    log::Print("No connection...nothing to disconnect");
    return;
  }
  if (to_stop != nullptr) launchStop(to_stop, "svc::DisconnectOVPN()");
}

void Service::StopTunnelForShutdown() {
  std::shared_ptr<Tunnel> tunnel;
  bool owner = false;
  {
    MutexLock lock(&mu_);
    shuttingDown_ = true;
    // Connects that wait for their turn give up.
    tunnel_changed_.SignalAll();
    // A Connect that starts its program records it before it lets go, or
    // ends it itself; a program that has just ended has its "disconnected"
    // handed over first.
    while (starting_ || ending_) tunnel_changed_.Wait();
    tunnel = cmd_;
    if (tunnel != nullptr) owner = claimStop(*tunnel);
  }
  if (tunnel == nullptr) return;
  // A stop that a Disconnect began goes on on its own task.
  if (owner) stopTunnel(tunnel);
  tunnel->ended.WaitForNotification();
}

void Service::KillTunnelForShutdown() {
  std::shared_ptr<Tunnel> tunnel;
  {
    MutexLock lock(&mu_);
    tunnel = cmd_;
  }
  if (tunnel == nullptr) return;
  log::Print("main() killing the tunnel program at once");
  (void)tunnel->process->Terminate();
}

}  // namespace kavo::svc
