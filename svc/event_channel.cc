#include "svc/event_channel.h"

#include <memory>
#include <optional>
#include <utility>

namespace kavo::svc {

void EventChannel::Publish(std::string event,
                           const std::function<void()>& on_queued) {
  Deliver deliver;
  {
    MutexLock lock(&mu_);
    // Producers and consumers never wait at the same time: whoever arrives
    // while the other side waits completes a hand-over at once. So a waiting
    // consumer means no producer is queued ahead of this one.
    if (!consumers_.empty()) {
      deliver = std::move(consumers_.front().deliver);
      consumers_.pop_front();
    } else {
      Producer self(&mu_, std::move(event));
      producers_.push_back(&self);
      if (on_queued) on_queued();
      while (!self.taken) self.cv.Wait();
      return;
    }
  }
  if (on_queued) on_queued();
  // Delivered outside the lock: the consumer's callback may call back into
  // the channel (Await again) or into the RPC framework.
  deliver(std::move(event));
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
  MutexLock lock(&slot->mu);
  while (!slot->event.has_value()) slot->cv.Wait();
  return std::move(*slot->event);
}

EventChannel::Ticket EventChannel::Await(Deliver deliver) {
  std::string event;
  Ticket ticket;
  {
    MutexLock lock(&mu_);
    ticket = next_ticket_++;
    if (producers_.empty()) {
      consumers_.push_back(Consumer{ticket, std::move(deliver)});
      return ticket;
    }
    Producer* producer = producers_.front();
    producers_.pop_front();
    event = std::move(producer->event);
    // Once `taken` is set the producer may return and its record vanish;
    // nothing touches `producer` after this line.
    producer->taken = true;
    producer->cv.Signal();
  }
  deliver(std::move(event));
  return ticket;
}

bool EventChannel::Leave(Ticket ticket) {
  MutexLock lock(&mu_);
  for (auto it = consumers_.begin(); it != consumers_.end(); ++it) {
    if (it->ticket == ticket) {
      consumers_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace kavo::svc
