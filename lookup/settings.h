// Build settings of the public-address lookup and the free-browsing check.
// Changing either value means building the service anew; nothing reads them
// from the environment.
#ifndef KAVO_LOOKUP_SETTINGS_H_
#define KAVO_LOOKUP_SETTINGS_H_

#include <string_view>

namespace kavo::lookup {

struct Settings {
  // The public IPv4 address, in dotted-decimal text, from which the partner
  // network's traffic reaches the internet. Compared as text, byte for byte,
  // with what the lookup service answers.
  static constexpr std::string_view kPartnerEgressAddress = "203.0.113.10";

  // The lookup service: an HTTPS GET of this address answers status 200 with
  // the caller's public address as the whole body, without a line break.
  static constexpr std::string_view kLookupServiceURL =
      "https://api.ipify.org/";
};

}  // namespace kavo::lookup

#endif  // KAVO_LOOKUP_SETTINGS_H_
