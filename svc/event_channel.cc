#include "svc/event_channel.h"

#include <memory>
#include <optional>
#include <utility>

namespace kavo::svc {

bool EventChannel::NextHandOver(Deliver* deliver, std::string* event) {
  if (in_flight_ || pending_.empty() || consumers_.empty()) return false;
  *event = std::move(pending_.front());
  pending_.pop_front();
  *deliver = std::move(consumers_.front().deliver);
  consumers_.pop_front();
  in_flight_ = true;
  return true;
}

void EventChannel::Publish(std::string event) {
  Deliver deliver;
  bool hand_over;
  {
    MutexLock lock(&mu_);
    pending_.push_back(std::move(event));
    hand_over = NextHandOver(&deliver, &event);
    changed_.SignalAll();
  }
  // Delivered outside the lock: the consumer's callback may call back into
  // the channel (Await again, Sent, PutBack) or into the RPC framework.
  if (hand_over) deliver(std::move(event));
}

void EventChannel::Sent() {
  Deliver deliver;
  std::string event;
  bool hand_over;
  {
    MutexLock lock(&mu_);
    in_flight_ = false;
    hand_over = NextHandOver(&deliver, &event);
    changed_.SignalAll();
  }
  if (hand_over) deliver(std::move(event));
}

void EventChannel::PutBack(std::string event) {
  std::function<void(const std::string&)> hook;
  {
    MutexLock lock(&mu_);
    hook = put_back_hook_;
  }
  if (hook) hook(event);
  Deliver deliver;
  bool hand_over;
  {
    MutexLock lock(&mu_);
    // The failed event is ahead of everything published after it: it stays
    // in front until a consumer reports it as sent.
    in_flight_ = false;
    pending_.push_front(std::move(event));
    hand_over = NextHandOver(&deliver, &event);
    changed_.SignalAll();
  }
  if (hand_over) deliver(std::move(event));
}

std::string EventChannel::Take() {
  // Shared with the callback, which may still be leaving the slot's lock
  // when this thread wakes up and returns.
  struct Slot {
    Mutex mu;
    CondVar cv{&mu};
    std::optional<std::string> event ABSL_GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  Await([slot](std::string event) {
    MutexLock lock(&slot->mu);
    slot->event = std::move(event);
    slot->cv.Signal();
  });
  std::string event;
  {
    MutexLock lock(&slot->mu);
    while (!slot->event.has_value()) slot->cv.Wait();
    event = std::move(*slot->event);
  }
  // A blocking consumer has passed its event on once it holds it.
  Sent();
  return event;
}

EventChannel::Ticket EventChannel::Await(Deliver deliver) {
  Ticket ticket;
  std::string event;
  bool hand_over;
  {
    MutexLock lock(&mu_);
    ticket = next_ticket_++;
    consumers_.push_back(Consumer{ticket, std::move(deliver)});
    // Pairs this consumer only when nobody waited before it: otherwise
    // nothing is pending or an event is in flight.
    hand_over = NextHandOver(&deliver, &event);
    changed_.SignalAll();
  }
  if (hand_over) deliver(std::move(event));
  return ticket;
}

bool EventChannel::Leave(Ticket ticket) {
  MutexLock lock(&mu_);
  for (auto it = consumers_.begin(); it != consumers_.end(); ++it) {
    if (it->ticket == ticket) {
      consumers_.erase(it);
      changed_.SignalAll();
      return true;
    }
  }
  return false;
}

void EventChannel::Open() {
  MutexLock lock(&mu_);
  ++open_;
}

void EventChannel::Close() {
  MutexLock lock(&mu_);
  --open_;
  changed_.SignalAll();
}

bool EventChannel::WaitHandedOver(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(&mu_);
  for (;;) {
    if (pending_.empty() && !in_flight_) return true;
    // Events wait, none is in flight, nobody waits to take one and no open
    // consumer will come back for it: only a consumer that has yet to come
    // could, and none is owed.
    if (!in_flight_ && consumers_.empty() && open_ == 0) return false;
    if (changed_.WaitUntil(deadline)) return pending_.empty() && !in_flight_;
  }
}

size_t EventChannel::Pending() {
  MutexLock lock(&mu_);
  return pending_.size();
}

size_t EventChannel::Waiting() {
  MutexLock lock(&mu_);
  return consumers_.size();
}

void EventChannel::SetPutBackHookForTest(
    std::function<void(const std::string&)> hook) {
  MutexLock lock(&mu_);
  put_back_hook_ = std::move(hook);
}

}  // namespace kavo::svc
