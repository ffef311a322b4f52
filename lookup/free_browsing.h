// The free-browsing check: watches the machine's public address and writes
// the plain log line "Free browsing available" each time it equals the
// partner egress address (Settings::kPartnerEgressAddress).
//
// The core service forwards to these functions: CheckForFreeBrowsing() to
// RunFreeBrowsingCheck(), checkMyIP() to CheckMyIP(), isFreeBrowsing() to
// IsFreeBrowsing(), and its cancel slot to the functions on the process-wide
// slot below.
#ifndef KAVO_LOOKUP_FREE_BROWSING_H_
#define KAVO_LOOKUP_FREE_BROWSING_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lookup/lookup.h"

namespace kavo::lookup {

// The address taken when the lookup fails. Never equals the partner egress
// address.
inline constexpr std::string_view kFallbackAddress = "::";

// Time between two checks, counted from the start of the loop.
inline constexpr std::chrono::seconds kFreeBrowsingCheckPeriod{10};

// Runs one lookup and returns the public address, or kFallbackAddress when
// the lookup fails. Writes to the plain log "Couldn't get my IP address:
// <error>" on failure, then, in every case, "My IP address is: <address>".
// Safe for concurrent use.
std::string CheckMyIP(const LookupOptions& opts = {});

// Whether `myIP` is exactly the partner egress address: same length, same
// bytes (no trimming, no parsing).
bool IsFreeBrowsing(std::string_view myIP);

// Ends a running check. Copyable; may be called from any thread any number
// of times; calls after the first do nothing.
using CancelFunc = std::function<void()>;

struct FreeBrowsingCheckOptions {
  // REQUIRES: period > 0.
  std::chrono::nanoseconds period = kFreeBrowsingCheckPeriod;

  // What a tick runs to learn the public address. Empty: CheckMyIP() with
  // the production options.
  std::function<std::string()> check_my_ip;
};

// Runs the check loop on the calling thread until it is cancelled, then
// writes "checkForFreeBrowsing aborted" and returns.
//
// On entry, stores the loop's cancel function in the process-wide slot
// (overwriting whatever was there: an earlier loop can then no longer be
// cancelled through the slot). Ticks fall due at start + k * period for
// k = 1, 2, ...; there is no check at the start. Each tick runs
// check_my_ip() and, when IsFreeBrowsing() holds for its result, writes
// "Free browsing available". A tick that falls due while a check runs is
// served as soon as it ends; further ticks that fall due meanwhile are
// dropped, so later checks keep to the grid. A check in progress (its
// lookup and waits included) is not interrupted by cancellation; the loop
// sees the cancellation when it next waits, and when a tick and the
// cancellation are both pending the cancellation wins.
//
// Several loops may run at once, each on its own thread.
void RunFreeBrowsingCheck(const FreeBrowsingCheckOptions& opts = {});

// The process-wide cancel slot. Empty until the first start. Safe for
// concurrent use.
CancelFunc FreeBrowsingCancelFunc();
void SetFreeBrowsingCancelFunc(CancelFunc cancel);

// Calls the function in the slot, if there is one.
void CancelFreeBrowsingCheck();

}  // namespace kavo::lookup

#endif  // KAVO_LOOKUP_FREE_BROWSING_H_
