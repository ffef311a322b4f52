// The status stream. An open stream holds no thread while it waits: it is a
// callback reactor that queues on the event channel and is handed its next
// event by whoever publishes or reports. The channel has one event in flight
// at a time across all streams, so the stream that holds one reports the
// outcome of its write as soon as it is known: Sent when the write
// completed, PutBack when it failed, which puts the event at the front of
// the channel, so that the next open stream receives it before anything
// published after it. Order therefore does not depend on timing.
//
// A write that the UI does not take (it stopped reading, or its connection
// went silent) would hold every stream's events; it is bounded, and the call
// is cancelled when the bound passes, which fails the write.
//
// Lifetime: gRPC deletes nothing; the reactor deletes itself once gRPC has
// called OnDone and every alarm it set has run its callback (an alarm's
// callback always runs once, fired or cancelled, on a gRPC executor thread).
#include <grpcpp/alarm.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "logger/log.h"
#include "rpc/kavo_server.h"
#include "svc/mutex.h"
#include "svc/remote.h"

namespace kavo::rpc {
namespace {

// How long a stream that has just sent its first event waits before it takes
// the next one when events are already waiting. A UI may close its stream
// right after the first event it reads; a message already sent cannot be
// taken back, so an event written meanwhile would be lost with the call. The
// pause lets such a close arrive first, and the waiting event then goes to
// the next stream. Order does not depend on it: the stream has reported its
// write before it pauses, holds no event while it pauses, and the channel
// hands events out one at a time in order, to whichever stream waits.
constexpr std::chrono::milliseconds kBacklogPause(100);

// The longest a write may stay incomplete before the call is cancelled. A
// write completes when gRPC's transport has taken the message, which for a
// UI that reads takes well under a millisecond and, on a loaded machine, a
// few scheduling delays; it waits only when the UI's flow-control window is
// full (it stopped reading) or its connection is gone without a close. While
// it waits, the channel hands nothing to any other stream, so the bound is
// also the longest one stuck UI delays the status of every other. Five
// seconds is far above any delay of a UI that still reads, and short
// against a user who waits for the tunnel's state.
constexpr std::chrono::milliseconds kDefaultWriteBound(5000);

class SockUpdatesReactor
    : public grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse> {
 public:
  SockUpdatesReactor(grpc::CallbackServerContext* ctx, svc::EventChannel* ch,
                     std::chrono::milliseconds write_bound)
      : ctx_(ctx), ch_(ch), write_bound_(write_bound) {
    log::Print("rpc::SockUpdates()\n");
    // Open until OnDone: between two events (its write finishing, its pause)
    // the stream is in no queue of the channel, yet will take the next one.
    ch_->Open();
    AwaitNext();
  }

  void OnWriteDone(bool ok) override {
    std::string sent;
    bool first;
    std::unique_ptr<grpc::Alarm> bound;
    {
      // Taken first: the lock orders this callback after the write's start,
      // which the framework orders in ways that a race detector cannot see.
      MutexLock lock(&mu_);
      writing_ = false;
      bound = std::move(bound_);
      sent = response_.type();
      first = ok && ++sent_count_ == 1;
    }
    // Cancelled outside the lock: its callback (run later, with false) takes
    // the lock.
    if (bound) bound->Cancel();
    if (!ok) {
      // The event whose send failed goes back to the front of the channel:
      // the next stream that waits, or opens, receives it before any other.
      ch_->PutBack(std::move(sent));
      grpc::Status error(grpc::StatusCode::CANCELLED, "context canceled");
      log::Printf("rpc::SockUpdates() error sending stream - %s",
                  svc::RPCErrorText(error));
      EndCall(error);
      return;
    }
    // Reported before anything else, the pause included: the next event may
    // go to another stream at once.
    ch_->Sent();
    if (first && ch_->Pending() > 0) {
      MutexLock lock(&mu_);
      ++refs_;
      pause_ = std::make_unique<grpc::Alarm>();
      pause_->Set(std::chrono::system_clock::now() + kBacklogPause,
                  [this](bool) {
                    AwaitNext();
                    Unref();
                  });
      return;
    }
    AwaitNext();
  }

  // The UI went away (or the server is shutting down): leave the queue so
  // that the next event reaches a stream that is still open. A write under
  // way fails and its OnWriteDone gives the event back.
  void OnCancel() override {
    svc::EventChannel::Ticket ticket;
    {
      MutexLock lock(&mu_);
      cancelled_ = true;
      if (!has_ticket_) return;  // writing, pausing, or AwaitNext will leave
      ticket = ticket_;
      has_ticket_ = false;
    }
    LeaveOrDrain(ticket);
  }

  void OnDone() override {
    std::unique_ptr<grpc::Alarm> bound;
    {
      MutexLock lock(&mu_);
      bound = std::move(bound_);
    }
    // Makes a pending bound's callback run now rather than at its time.
    if (bound) bound->Cancel();
    ch_->Close();
    Unref();
  }

 private:
  // Joins the channel's queue for the next event. Each round of waiting is
  // numbered, so that a round whose event arrived already (possibly inside
  // Await itself) never stores a spent ticket.
  void AwaitNext() {
    uint64_t round;
    bool cancelled;
    {
      MutexLock lock(&mu_);
      cancelled = cancelled_;
      round = ++round_;
      has_ticket_ = false;
    }
    // A call that ended while its last write was under way takes no further
    // event: joining the queue could hand it one that it cannot send.
    if (cancelled) {
      EndCall(grpc::Status::CANCELLED);
      return;
    }
    svc::EventChannel::Ticket ticket = ch_->Await(
        [this, round](std::string event) { OnEvent(round, std::move(event)); });
    {
      MutexLock lock(&mu_);
      if (delivered_round_ >= round) return;
      if (!cancelled_) {
        ticket_ = ticket;
        has_ticket_ = true;
        return;
      }
    }
    LeaveOrDrain(ticket);
  }

  void LeaveOrDrain(svc::EventChannel::Ticket ticket) {
    // When Leave fails an event was given to this stream at the same time:
    // OnEvent gives it back and ends the call.
    if (ch_->Leave(ticket)) EndCall(grpc::Status::CANCELLED);
  }

  void OnEvent(uint64_t round, std::string event) {
    bool cancelled;
    uint64_t write;
    {
      // The message is filled under the lock: the thread that sees its
      // write complete (OnWriteDone) is ordered after this one only through
      // the framework, which a race detector cannot see.
      MutexLock lock(&mu_);
      delivered_round_ = round;
      has_ticket_ = false;
      cancelled = cancelled_;
      if (!cancelled) {
        response_.Clear();
        response_.set_success(true);
        response_.set_type(event);
        writing_ = true;
        write = ++write_seq_;
        ++refs_;
        bound_ = std::make_unique<grpc::Alarm>();
        bound_->Set(std::chrono::system_clock::now() + write_bound_,
                    [this, write](bool fired) {
                      if (fired) OnWriteBound(write);
                      Unref();
                    });
      }
    }
    if (cancelled) {
      // The call ended while this stream waited: the event cannot reach its
      // UI, so it goes to the next stream instead.
      ch_->PutBack(std::move(event));
      EndCall(grpc::Status::CANCELLED);
      return;
    }
    log::Print("rpc::SockUpdates() Message received on sockUpdates channel\n");
    StartWrite(&response_);
  }

  // The bound of write `write` has passed. When that write is still under
  // way, the call is cancelled: the write then fails, and OnWriteDone gives
  // its event back.
  void OnWriteBound(uint64_t write) {
    {
      MutexLock lock(&mu_);
      if (!writing_ || write != write_seq_ || cancelling_) return;
      // While a write is under way the call has not been finished, so the
      // context is alive; EndCall defers any Finish until TryCancel has
      // returned, so it stays alive throughout.
      cancelling_ = true;
    }
    log::Printf(
        "rpc::SockUpdates() error sending stream - not taken within %d ms",
        static_cast<int>(write_bound_.count()));
    // Without the lock: gRPC may run this call's callbacks inside TryCancel.
    ctx_->TryCancel();
    std::optional<grpc::Status> deferred;
    {
      MutexLock lock(&mu_);
      cancelling_ = false;
      deferred = std::move(deferred_finish_);
      deferred_finish_.reset();
    }
    if (deferred) Finish(*deferred);
  }

  // Every end of the call goes through here, exactly once.
  void EndCall(grpc::Status status) {
    {
      MutexLock lock(&mu_);
      if (cancelling_) {
        deferred_finish_ = std::move(status);
        return;
      }
    }
    Finish(status);
  }

  void Unref() {
    {
      MutexLock lock(&mu_);
      if (--refs_ > 0) return;
    }
    delete this;
  }

  grpc::CallbackServerContext* const ctx_;
  svc::EventChannel* const ch_;
  const std::chrono::milliseconds write_bound_;
  pb_kavo_sock::SockUpdateResponse response_;

  Mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t round_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t delivered_round_ ABSL_GUARDED_BY(mu_) = 0;
  bool has_ticket_ ABSL_GUARDED_BY(mu_) = false;
  svc::EventChannel::Ticket ticket_ ABSL_GUARDED_BY(mu_) = 0;
  // Whether a write is under way (this stream holds the channel's event in
  // flight), and the number of the latest write.
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t write_seq_ ABSL_GUARDED_BY(mu_) = 0;
  // The bound of the write under way.
  std::unique_ptr<grpc::Alarm> bound_ ABSL_GUARDED_BY(mu_);
  // Set while OnWriteBound runs TryCancel; a Finish meanwhile waits in
  // deferred_finish_, as Finish would let gRPC free the context.
  bool cancelling_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> deferred_finish_ ABSL_GUARDED_BY(mu_);
  // The pause before the next waiting event.
  std::unique_ptr<grpc::Alarm> pause_ ABSL_GUARDED_BY(mu_);
  // Events this stream has sent.
  uint64_t sent_count_ ABSL_GUARDED_BY(mu_) = 0;
  // gRPC's (until OnDone) and one per alarm whose callback has yet to run.
  int refs_ ABSL_GUARDED_BY(mu_) = 1;
};

}  // namespace

grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>*
KavoServer::SockUpdates(grpc::CallbackServerContext* context,
                        const pb_kavo_sock::EmptyReq*) {
  std::chrono::milliseconds bound(status_write_bound_ms_.load());
  return new SockUpdatesReactor(
      context, &svc_->GetSockUpdatesChannel(),
      bound.count() > 0 ? bound : kDefaultWriteBound);
}

}  // namespace kavo::rpc
