#include "lookup/free_browsing.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "logger/log.h"

namespace kavo::lookup {
namespace {

using Clock = std::chrono::steady_clock;

// The cancellation state of one loop, shared by the loop and every copy of
// its cancel function. Safe for concurrent use.
//
// std::mutex rather than absl::Mutex: the system's abseil is built without
// the thread sanitizer's instrumentation, which then cannot see its
// synchronization, while pthread-based locks are seen.
class CancelState {
 public:
  void Cancel() {
    {
      std::lock_guard<std::mutex> l(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until the state is cancelled (returns true) or `deadline` has
  // passed (returns false). Cancellation is looked at first, so a deadline
  // already past does not hide it. The deadline is on the monotonic clock, so
  // a change of the wall clock does not move the ticks.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [this] { return cancelled_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

std::mutex slot_mu;
// The process-wide slot; guarded by slot_mu. Never destroyed, so a check
// that ends during the process's exit still finds it.
CancelFunc& Slot() {
  static CancelFunc* slot = new CancelFunc();
  return *slot;
}

}  // namespace

std::string CheckMyIP(const LookupOptions& opts) {
  std::string myIP;
  if (absl::StatusOr<std::string> address = PublicAddress(opts); address.ok()) {
    myIP = *std::move(address);
  } else {
    log::Printf("Couldn't get my IP address: %s", address.status().message());
    myIP = std::string(kFallbackAddress);
  }
  log::Printf("My IP address is: %s", myIP);
  return myIP;
}

bool IsFreeBrowsing(std::string_view myIP) {
  return myIP == Settings::kPartnerEgressAddress;
}

CancelFunc FreeBrowsingCancelFunc() {
  std::lock_guard<std::mutex> l(slot_mu);
  return Slot();
}

void SetFreeBrowsingCancelFunc(CancelFunc cancel) {
  CancelFunc previous;
  std::lock_guard<std::mutex> l(slot_mu);
  // The previous function is destroyed after the lock is released.
  previous = std::exchange(Slot(), std::move(cancel));
}

void CancelFreeBrowsingCheck() {
  // Called outside the slot's lock: a cancel function is free to start or
  // cancel another check.
  if (CancelFunc cancel = FreeBrowsingCancelFunc()) cancel();
}

void RunFreeBrowsingCheck(const FreeBrowsingCheckOptions& opts) {
  auto state = std::make_shared<CancelState>();
  SetFreeBrowsingCancelFunc([state] { state->Cancel(); });

  const Clock::time_point start = Clock::now();
  const Clock::duration period =
      std::chrono::duration_cast<Clock::duration>(opts.period);
  Clock::time_point next_tick = start + period;
  while (!state->WaitUntil(next_tick)) {
    // The tick is taken now. Ticks that fell due after it but before now
    // were dropped; the next one is the first grid point after now. When a
    // check outlasts the period, that grid point has passed by the time the
    // check ends, so exactly one further check follows at once.
    const Clock::duration since_start = Clock::now() - start;
    next_tick = start + period * (since_start / period + 1);

    const std::string myIP =
        opts.check_my_ip ? opts.check_my_ip() : CheckMyIP();
    if (IsFreeBrowsing(myIP)) log::Println("Free browsing available");
  }
  log::Println("checkForFreeBrowsing aborted");
}

}  // namespace kavo::lookup
