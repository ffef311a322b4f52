// The public-address lookup: one HTTPS GET of the lookup service, whose body
// is the caller's public IP address as text.
//
// What reaches the network: a GET without a body, with the header
// "User-Agent: kavo-lookup/1.0.0 libcurl/<libcurl version> <OS>". The server's
// certificate and host name are always verified. Redirects are not followed
// (a 3xx answer is a status like any other non-200). Proxies named by the
// usual environment variables are honoured. There is no overall time limit.
//
// Retries: an attempt that brings no response at all (name resolution,
// connection, TLS or transport failure) is followed by a wait (RetryWait) and
// by the next attempt, three attempts at most; the wait after the third
// failure is taken too, and the lookup then fails with the unreachable error.
// The first response ends the attempts.
//
// Safe for concurrent use: each call has its own connection state.
#ifndef KAVO_LOOKUP_LOOKUP_H_
#define KAVO_LOOKUP_LOOKUP_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "lookup/settings.h"

namespace kavo::lookup {

// Attempts made by one lookup when none of them brings a response.
inline constexpr int kMaxAttempts = 3;

// Where and how one lookup is made. The defaults are the production ones.
struct LookupOptions {
  // The lookup service's address; https only.
  std::string url = std::string(Settings::kLookupServiceURL);

  // A PEM file of the certificate authorities to trust instead of the
  // system's store. Empty: the system's store.
  std::string ca_file;

  // Takes the wait between attempts. Empty: the calling thread sleeps.
  // Tests record the waits here.
  std::function<void(std::chrono::nanoseconds)> sleeper;
};

// The User-Agent value every lookup sends, for example
// "kavo-lookup/1.0.0 libcurl/7.88.1 Linux" ("Windows" on Windows builds).
std::string UserAgent();

// The wait after failed attempt `failed_attempt` (0, 1, 2, ...), given a
// number `r` in [0, 1): 100ms + r * (100ms * 2^failed_attempt - 100ms),
// capped at 10 seconds. So exactly 100ms after the first failure, 100ms to
// 200ms after the second, 100ms to 400ms after the third.
// REQUIRES: failed_attempt >= 0, 0 <= r < 1.
std::chrono::nanoseconds RetryWait(int failed_attempt, double r);

// The longest body a lookup reads. An address as text takes at most a few
// dozen bytes; a longer body is refused as one that could not be read whole,
// so that a broken or hostile service cannot make the lookup keep (and the
// log repeat) an unbounded amount of text.
inline constexpr size_t kMaxBodyBytes = 1024;

// Appends `chunk`, a part of a response's body as it arrives, to `body`.
// Returns false, leaving `body` unchanged, when the body would then be
// longer than kMaxBodyBytes; the body is then not to be read further.
[[nodiscard]] bool AppendBodyChunk(std::string* body, std::string_view chunk);

// What one response makes of the lookup: `status` as received, `body` as
// read, `body_whole` false when the body could not be read whole (cut short,
// or refused by AppendBodyChunk). The address, or the status error as
// PublicAddress returns them.
[[nodiscard]] absl::StatusOr<std::string> AddressFromResponse(long status,
                                                              bool body_whole,
                                                              std::string body);

// Runs one lookup. On status 200 returns the body unchanged (nothing is
// trimmed). Errors, whose message() is meant for the plain log:
//   UnavailableError "the request to the address lookup service failed: it
//     did not reach the service, most likely because of a networking error"
//     when no attempt brought a response;
//   InternalError "invalid status code <N> received from the address lookup
//     service; the service might be experiencing issues" for any other
//     status N, and with N = 500 when the body of a response could not be
//     read whole, including a body longer than kMaxBodyBytes.
[[nodiscard]] absl::StatusOr<std::string> PublicAddress(
    const LookupOptions& opts = {});

}  // namespace kavo::lookup

#endif  // KAVO_LOOKUP_LOOKUP_H_
