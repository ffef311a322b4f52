// EventChannel: a first-come-first-served queue of status events
// ("connected", "disconnected") from the tunnel tasks to the status streams.
//
// Contract:
//  - Publish never blocks: the event goes to the consumer that has waited
//    longest or, when none waits, to the back of the pending events, where it
//    waits without a thread of its own until a consumer comes.
//  - Each event reaches exactly one consumer. Nothing is dropped, copied or
//    timed out by the channel itself.
//  - Events are given to consumers in the order in which they were published,
//    and waiting consumers are served in the order in which they began to
//    wait. A consumer that took an event but could not pass it on gives it
//    back (PutBack): it is then the next event that any consumer receives.
//  - A consumer waits either by blocking (Take) or by registering a callback
//    (Await). An Await-ed consumer may leave the queue (Leave) without taking
//    an event, so that the next event goes to a consumer that is still there.
//
// The pending events are held in memory only; they are as many as the tunnel
// changes that no stream has taken yet (two per tunnel at most).
//
// The channel is never closed. Safe for concurrent use.
#ifndef KAVO_SVC_EVENT_CHANNEL_H_
#define KAVO_SVC_EVENT_CHANNEL_H_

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
  // Called with the event that a consumer has taken. It runs on the thread
  // that completed the hand-over (the producer's, or the consumer's own
  // inside Await), never under the channel's lock, and must not block.
  using Deliver = std::function<void(std::string event)>;

  // Identifies one Await-ed consumer while it waits.
  using Ticket = uint64_t;

  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Hands `event` to the consumer that has waited longest, or queues it
  // behind the pending events when no consumer waits. Returns at once;
  // events published one after the other by one thread (or ordered by any
  // other means) reach consumers in that order.
  void Publish(std::string event) ABSL_LOCKS_EXCLUDED(mu_);

  // Gives back an event that a consumer took but could not pass on. It goes
  // to the consumer that has waited longest or, when none waits, to the front
  // of the pending events, ahead of every event published after it.
  void PutBack(std::string event) ABSL_LOCKS_EXCLUDED(mu_);

  // Waits for the next event and returns it. (A blocking consumer, for tests
  // and benchmarks; the status streams use Await.)
  std::string Take() ABSL_LOCKS_EXCLUDED(mu_);

  // Joins the queue of consumers. When an event is pending, it is taken at
  // once and `deliver` runs before Await returns. Otherwise `deliver` runs
  // later, on the thread that publishes the next event. Either way it runs
  // exactly once, unless Leave removes the consumer first.
  Ticket Await(Deliver deliver) ABSL_LOCKS_EXCLUDED(mu_);

  // Removes the consumer `ticket` from the queue. Returns true when it left
  // without an event; false when an event was already given to it (its
  // `deliver` has run or is running).
  bool Leave(Ticket ticket) ABSL_LOCKS_EXCLUDED(mu_);

  // The number of events that wait for a consumer. A snapshot: it may have
  // changed by the time the caller looks at it.
  size_t Pending() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Consumer {
    Ticket ticket;
    Deliver deliver;
  };

  // Gives `event` to the longest-waiting consumer, or keeps it at the front
  // (`front`) or the back of the pending events.
  void Offer(std::string event, bool front) ABSL_LOCKS_EXCLUDED(mu_);

  Mutex mu_;
  // Never both non-empty: an event that arrives while a consumer waits is
  // handed over at once, and a consumer that arrives while events are
  // pending takes the first one at once.
  std::deque<std::string> pending_ ABSL_GUARDED_BY(mu_);
  std::deque<Consumer> consumers_ ABSL_GUARDED_BY(mu_);
  Ticket next_ticket_ ABSL_GUARDED_BY(mu_) = 1;
};

}  // namespace kavo::svc

#endif  // KAVO_SVC_EVENT_CHANNEL_H_
