#include "svc/event_channel.h"

#include <memory>
#include <optional>
#include <utility>

namespace kavo::svc {

void EventChannel::Publish(std::string event) {
  Offer(std::move(event), /*front=*/false);
}

void EventChannel::PutBack(std::string event) {
  Offer(std::move(event), /*front=*/true);
}

void EventChannel::Offer(std::string event, bool front) {
  Deliver deliver;
  {
    MutexLock lock(&mu_);
    if (consumers_.empty()) {
      if (front) {
        pending_.push_front(std::move(event));
      } else {
        pending_.push_back(std::move(event));
      }
      return;
    }
    // A waiting consumer means that nothing is pending, so this event is
    // the next one in line whichever end it was meant for.
    deliver = std::move(consumers_.front().deliver);
    consumers_.pop_front();
  }
  // Delivered outside the lock: the consumer's callback may call back into
  // the channel (Await again, PutBack) or into the RPC framework.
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
    if (pending_.empty()) {
      consumers_.push_back(Consumer{ticket, std::move(deliver)});
      return ticket;
    }
    event = std::move(pending_.front());
    pending_.pop_front();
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

size_t EventChannel::Pending() {
  MutexLock lock(&mu_);
  return pending_.size();
}

}  // namespace kavo::svc
