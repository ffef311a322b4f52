// EventChannel: an unbuffered hand-over of status events ("connected",
// "disconnected") from the tunnel tasks to the status streams.
//
// Contract:
//  - Publish blocks its caller until a consumer has taken the event. Capacity
//    is zero: the channel never stores an event that nobody has taken.
//  - Each event reaches exactly one consumer. Nothing is dropped, copied or
//    timed out by the channel itself.
//  - Waiting producers are served first come, first served, and so are
//    waiting consumers: the producer that began to wait first hands over
//    first, to the consumer that began to wait first.
//  - A consumer waits either by blocking (Take) or by registering a callback
//    (Await). An Await-ed consumer may leave the queue (Leave) without taking
//    an event, so that the next event goes to a consumer that is still there.
//
// The channel is never closed. Safe for concurrent use.
#ifndef KAVO_SVC_EVENT_CHANNEL_H_
#define KAVO_SVC_EVENT_CHANNEL_H_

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
  // inside Await) and must not block.
  using Deliver = std::function<void(std::string event)>;

  // Identifies one Await-ed consumer while it waits.
  using Ticket = uint64_t;

  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Hands `event` to the consumer that has waited longest, waiting for one
  // when none waits. Returns once a consumer has taken it. `on_queued`, when
  // given, runs as soon as the event has its place in line (taken, or queued
  // behind the producers already waiting), so that a caller can order a
  // later event after this one. It must not block or use the channel.
  void Publish(std::string event,
               const std::function<void()>& on_queued = nullptr)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Waits for the next event and returns it. (A blocking consumer, for tests
  // and benchmarks; the status streams use Await.)
  std::string Take() ABSL_LOCKS_EXCLUDED(mu_);

  // Joins the queue of consumers. When a producer is already waiting, its
  // event is taken at once and `deliver` runs before Await returns.
  // Otherwise `deliver` runs later, on the producer's thread. Either way it
  // runs exactly once, unless Leave removes the consumer first.
  Ticket Await(Deliver deliver) ABSL_LOCKS_EXCLUDED(mu_);

  // Removes the consumer `ticket` from the queue. Returns true when it left
  // without an event; false when an event was already given to it (its
  // `deliver` has run or is running).
  bool Leave(Ticket ticket) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Producer {
    explicit Producer(Mutex* mu, std::string e) : event(std::move(e)), cv(mu) {}
    std::string event;
    bool taken = false;
    CondVar cv;  // signalled when a consumer took `event`
  };
  struct Consumer {
    Ticket ticket;
    Deliver deliver;
  };

  Mutex mu_;
  std::deque<Producer*> producers_ ABSL_GUARDED_BY(mu_);
  std::deque<Consumer> consumers_ ABSL_GUARDED_BY(mu_);
  Ticket next_ticket_ ABSL_GUARDED_BY(mu_) = 1;
};

}  // namespace kavo::svc

#endif  // KAVO_SVC_EVENT_CHANNEL_H_
