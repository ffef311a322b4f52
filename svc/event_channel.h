// EventChannel: a first-come-first-served queue of status events
// ("connected", "disconnected") from the tunnel tasks to the status streams.
//
// Contract:
//  - Publish never blocks: the event joins the back of the pending events,
//    where it waits without a thread of its own until it is handed over.
//  - One event is in flight at a time, across all consumers. An event is in
//    flight from the moment it is handed to a consumer until that consumer
//    reports the outcome: Sent (its write completed) or PutBack (it failed).
//    While an event is in flight, the next one goes to no consumer; Publish
//    and Await only queue.
//  - Events are handed over in the order in which they were published. An
//    event put back goes to the front of the pending events and is the next
//    one that any consumer receives. So every consumer, and the sequence of
//    completed writes as a whole, sees the events in publishing order, and
//    no event overtakes one that failed and was offered again.
//  - Each event is handed over until one consumer reports it as sent, and
//    then never again: nothing is dropped, copied or timed out by the
//    channel itself. (A consumer that neither reports nor puts back holds
//    up every other consumer; the status streams bound their writes.)
//  - Waiting consumers are served in the order in which they began to wait.
//    A consumer waits either by blocking (Take) or by registering a callback
//    (Await). An Await-ed consumer may leave the queue (Leave) without taking
//    an event, so that the next event goes to a consumer that is still there.
//  - A consumer that takes one event after another (a status stream) counts
//    as open from Open until Close, also between two rounds of waiting (while
//    it finishes a write or pauses), so that the end of the service waits for
//    it to come back rather than taking it for gone.
//
// "Sent" means what the consumer's transport can know: a status stream
// reports it when gRPC has taken the message, not when the UI has read it.
//
// The pending events are held in memory only; they are as many as the tunnel
// changes that no stream has sent yet (two per tunnel at most).
//
// The channel is never closed. Safe for concurrent use.
#ifndef KAVO_SVC_EVENT_CHANNEL_H_
#define KAVO_SVC_EVENT_CHANNEL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "svc/mutex.h"

namespace kavo::svc {

class EventChannel {
 public:
  // Called with the event that a consumer has taken; from then on that event
  // is in flight until the consumer calls Sent or PutBack. It runs on the
  // thread that completed the hand-over (a producer's, a reporting
  // consumer's, or the consumer's own inside Await), never under the
  // channel's lock, and must not block. It may call back into the channel.
  using Deliver = std::function<void(std::string event)>;

  // Identifies one Await-ed consumer while it waits.
  using Ticket = uint64_t;

  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Queues `event` behind the pending events and, when nothing is in flight
  // and a consumer waits, hands the first pending event to the consumer that
  // has waited longest. Returns at once; events published one after the
  // other by one thread (or ordered by any other means) reach consumers in
  // that order.
  void Publish(std::string event) ABSL_LOCKS_EXCLUDED(mu_);

  // Reports that the event in flight was passed on: it is done with, and
  // the next pending event goes to the consumer that has waited longest.
  // REQUIRES: called once, by the consumer that holds the event in flight.
  void Sent() ABSL_LOCKS_EXCLUDED(mu_);

  // Reports that the event in flight could not be passed on, and gives it
  // back: it goes to the front of the pending events, ahead of every event
  // published after it, and so is the next event that any consumer receives.
  // While no event is in flight it may also give back an event that was
  // already reported as Sent (one that Take returned); it is then handed
  // over again like any other.
  // REQUIRES: when an event is in flight, the caller is its consumer and
  // `event` is that event; called once for it, and not together with Sent.
  void PutBack(std::string event) ABSL_LOCKS_EXCLUDED(mu_);

  // Waits for the next event, reports it as Sent and returns it. (A blocking
  // consumer, for tests and benchmarks; the status streams use Await.)
  std::string Take() ABSL_LOCKS_EXCLUDED(mu_);

  // Joins the queue of consumers. When an event is pending and none is in
  // flight, the consumer takes it at once and `deliver` runs before Await
  // returns. Otherwise `deliver` runs later, on the thread that publishes or
  // reports when this consumer's turn comes. Either way it runs exactly
  // once, unless Leave removes the consumer first.
  Ticket Await(Deliver deliver) ABSL_LOCKS_EXCLUDED(mu_);

  // Removes the consumer `ticket` from the queue. Returns true when it left
  // without an event; false when an event was already given to it (its
  // `deliver` has run or is running, and it must report that event).
  bool Leave(Ticket ticket) ABSL_LOCKS_EXCLUDED(mu_);

  // Marks the start and the end of a consumer that will come back for each
  // next event. Close is called once per Open, when the consumer will await
  // no more (it may still report the event it holds).
  void Open() ABSL_LOCKS_EXCLUDED(mu_);
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

  // Waits until every published event has been reported as Sent: returns
  // true once no event is pending and none is in flight. Returns false at
  // `deadline`, and at once when events are pending while none is in flight,
  // no consumer waits and none is open (nobody could take them). For the
  // service's end, so that its last event reaches an open stream before the
  // process exits.
  [[nodiscard]] bool WaitHandedOver(
      std::chrono::steady_clock::time_point deadline) ABSL_LOCKS_EXCLUDED(mu_);

  // The number of events that wait to be handed over (not counting the one
  // in flight). A snapshot: it may have changed by the time the caller
  // looks at it.
  size_t Pending() ABSL_LOCKS_EXCLUDED(mu_);

  // The number of consumers that wait for an event. A snapshot, as Pending.
  size_t Waiting() ABSL_LOCKS_EXCLUDED(mu_);

  // Runs `hook` at the start of every PutBack, on the caller's thread and
  // outside the lock, before the event goes back; tests use it to hold a
  // failed write's report. Set it before any consumer can call PutBack.
  void SetPutBackHookForTest(std::function<void(const std::string&)> hook)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Consumer {
    Ticket ticket;
    Deliver deliver;
  };

  // When nothing is in flight and both an event and a consumer wait, pairs
  // the first of each, marks the event in flight and returns true; the
  // caller runs `*deliver` with `*event` once it has released the lock.
  bool NextHandOver(Deliver* deliver, std::string* event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  // Signalled on every change that WaitHandedOver looks at.
  CondVar changed_{&mu_};
  // Outside the lock, pending_ and consumers_ are never both non-empty
  // unless an event is in flight: any change that could pair them does so
  // before it releases the lock.
  std::deque<std::string> pending_ ABSL_GUARDED_BY(mu_);
  std::deque<Consumer> consumers_ ABSL_GUARDED_BY(mu_);
  bool in_flight_ ABSL_GUARDED_BY(mu_) = false;
  // Consumers between Open and Close.
  size_t open_ ABSL_GUARDED_BY(mu_) = 0;
  Ticket next_ticket_ ABSL_GUARDED_BY(mu_) = 1;
  std::function<void(const std::string&)> put_back_hook_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavo::svc

#endif  // KAVO_SVC_EVENT_CHANNEL_H_
