// The status stream. An open stream holds no thread while it waits: it is a
// callback reactor that queues on the event channel and is handed its next
// event by the producer. An event that a stream took but could not send goes
// back to the front of the channel, so that the next open stream receives it.
#include <grpcpp/alarm.h>

#include <chrono>
#include <cstdint>
#include <memory>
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
// the next stream. A stream still open after it takes events without pauses,
// and events that arrive while a stream waits are sent at once. 25 ms was too
// short on a loaded machine: a close that came later let the stream take the
// next event, which then went back behind one that another stream had taken
// (the order of the two was lost).
constexpr std::chrono::milliseconds kBacklogPause(100);

class SockUpdatesReactor
    : public grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse> {
 public:
  explicit SockUpdatesReactor(svc::EventChannel* ch) : ch_(ch) {
    log::Print("rpc::SockUpdates()\n");
    AwaitNext();
  }

  void OnWriteDone(bool ok) override {
    std::string sent;
    {
      // Taken first: the lock orders this callback after the constructor
      // and after the write's start, which the framework orders in ways
      // that a race detector cannot see.
      MutexLock lock(&mu_);
      sent = response_.type();
      if (ok && ++sent_count_ == 1 && ch_->Pending() > 0) {
        // A fresh alarm each time: the previous one may still be returning
        // from its callback on another thread. Dropping it is safe; the
        // framework keeps what a running callback needs.
        pause_ = std::make_unique<grpc::Alarm>();
        pause_->Set(std::chrono::system_clock::now() + kBacklogPause,
                    [this](bool) { AwaitNext(); });
        return;
      }
    }
    if (ok) {
      AwaitNext();
      return;
    }
    // The event whose send failed goes back to the front of the channel:
    // the next stream that waits, or opens, receives it.
    ch_->PutBack(std::move(sent));
    grpc::Status error(grpc::StatusCode::CANCELLED, "context canceled");
    log::Printf("rpc::SockUpdates() error sending stream - %s",
                svc::RPCErrorText(error));
    Finish(error);
  }

  // The UI went away (or the server is shutting down): leave the queue so
  // that the next event reaches a stream that is still open.
  void OnCancel() override {
    svc::EventChannel::Ticket ticket;
    {
      MutexLock lock(&mu_);
      cancelled_ = true;
      if (!has_ticket_) return;  // writing, or AwaitNext will leave
      ticket = ticket_;
      has_ticket_ = false;
    }
    LeaveOrDrain(ticket);
  }

  void OnDone() override { delete this; }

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
      Finish(grpc::Status::CANCELLED);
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
    if (ch_->Leave(ticket)) Finish(grpc::Status::CANCELLED);
  }

  void OnEvent(uint64_t round, std::string event) {
    bool cancelled;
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
      }
    }
    if (cancelled) {
      // The call ended while this stream waited: the event cannot reach its
      // UI, so it goes to the next stream instead.
      ch_->PutBack(std::move(event));
      Finish(grpc::Status::CANCELLED);
      return;
    }
    log::Print("rpc::SockUpdates() Message received on sockUpdates channel\n");
    StartWrite(&response_);
  }

  svc::EventChannel* const ch_;
  pb_kavo_sock::SockUpdateResponse response_;

  Mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t round_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t delivered_round_ ABSL_GUARDED_BY(mu_) = 0;
  bool has_ticket_ ABSL_GUARDED_BY(mu_) = false;
  svc::EventChannel::Ticket ticket_ ABSL_GUARDED_BY(mu_) = 0;
  // The pause before the next waiting event.
  std::unique_ptr<grpc::Alarm> pause_ ABSL_GUARDED_BY(mu_);
  // Events this stream has sent.
  uint64_t sent_count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

grpc::ServerWriteReactor<pb_kavo_sock::SockUpdateResponse>*
KavoServer::SockUpdates(grpc::CallbackServerContext*,
                        const pb_kavo_sock::EmptyReq*) {
  return new SockUpdatesReactor(&svc_->GetSockUpdatesChannel());
}

}  // namespace kavo::rpc
