// Fuzzes what the public-address lookup makes of the service's answer: the
// body arriving in pieces as the transfer delivers them, kept up to its
// bound, and then the status and body turned into an address or an error.
// The input is
//   [status, 2 bytes][flags][piece length, 2 bytes][piece]...
// where the status is taken modulo 1000, flag bit 0 marks a transfer that
// failed after the last piece (a body cut short), and flag bit 1 offers the
// pieces over and over (up to 64 times), as an endless body would.
//
// Properties, each of which aborts (and so makes libFuzzer keep the input)
// when it fails:
//  - nothing crashes or breaks the sanitizers' rules;
//  - the kept body never exceeds kMaxBodyBytes, a piece is kept whole or not
//    at all, and it is refused exactly when it would pass the bound;
//  - a status-200 answer read whole gives the body byte for byte as it came
//    (control characters, NUL and invalid UTF-8 included: the address is
//    compared as text and never parsed), and the partner egress address
//    only for exactly that text;
//  - any other answer gives the status error with the status received, or
//    with 500 when the body was not read whole: one fixed, printable text of
//    bounded length, which quotes nothing of the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "lookup/free_browsing.h"
#include "lookup/lookup.h"

namespace {

namespace lk = kavo::lookup;

[[noreturn]] void Fail(const char* property, std::string_view detail) {
  if (detail.size() > 400) detail = detail.substr(0, 400);
  std::fprintf(stderr, "lookup_answer: property violated: %s: %.*s\n", property,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string StatusText(long code) {
  return "invalid status code " + std::to_string(code) +
         " received from the address lookup service; the service might be "
         "experiencing issues";
}

// Times the pieces are offered at most when they are repeated.
constexpr int kEndlessPasses = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto byte = [&in] {
    if (in.empty()) return 0;
    const int b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  };
  const long status = (byte() | byte() << 8) % 1000;
  const int flags = byte();
  const bool cut_short = (flags & 1) != 0;
  const bool endless = (flags & 2) != 0;
  std::string_view pieces = in;

  std::string body;     // as the lookup keeps it
  std::string offered;  // everything offered, up to just past the bound
  size_t offered_total = 0;
  bool refused = false;
  int passes = 0;
  do {
    std::string_view rest = pieces;
    while (!rest.empty() && !refused) {
      size_t n = static_cast<uint8_t>(rest[0]);
      if (rest.size() > 1)
        n |= static_cast<size_t>(static_cast<uint8_t>(rest[1])) << 8;
      rest.remove_prefix(std::min<size_t>(2, rest.size()));
      const std::string_view piece = rest.substr(0, std::min(n, rest.size()));
      rest.remove_prefix(piece.size());

      const std::string before = body;
      const bool taken = lk::AppendBodyChunk(&body, piece);
      offered_total += piece.size();
      if (taken != (offered_total <= lk::kMaxBodyBytes)) {
        Fail(taken ? "a piece past the bound was kept"
                   : "a piece within the bound was refused",
             std::to_string(offered_total) + " bytes offered");
      }
      if (taken) {
        offered.append(piece);
        if (body != offered) Fail("a kept piece changed", "");
      } else {
        if (body != before) Fail("a refused piece changed the body", "");
        refused = true;
      }
      if (body.size() > lk::kMaxBodyBytes) {
        Fail("the kept body passed the bound", std::to_string(body.size()));
      }
    }
  } while (endless && !refused && ++passes < kEndlessPasses);

  const bool whole = !refused && !cut_short;
  absl::StatusOr<std::string> address =
      lk::AddressFromResponse(status, whole, body);
  if (status == 200 && whole) {
    if (!address.ok())
      Fail("a whole 200 answer refused", address.status().ToString());
    if (*address != offered)
      Fail("the address is not the body as it came", *address);
    const bool partner = *address == lk::Settings::kPartnerEgressAddress;
    if (lk::IsFreeBrowsing(*address) != partner) {
      Fail("free browsing judged by other than the exact text", *address);
    }
    return 0;
  }
  if (address.ok())
    Fail("an answer other than a whole 200 gave an address", *address);
  const std::string want = StatusText(whole ? status : 500);
  const std::string_view got(address.status().message().data(),
                             address.status().message().size());
  if (address.status().code() != absl::StatusCode::kInternal || got != want) {
    Fail("refused with another code or text", address.status().ToString());
  }
  for (char c : got) {
    if (c < 0x20 || c > 0x7e) Fail("an error text with unprintable bytes", got);
  }
  return 0;
}
