#ifndef KAVO_TOOLS_DEV_API_PROFILE_SEALER_H_
#define KAVO_TOOLS_DEV_API_PROFILE_SEALER_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kavo::dev_api {

// The server's half of one connect-profile exchange, as it goes on the wire.
struct SealedProfile {
  std::string server_x;            // the server's public X, minimal big-endian
  std::string server_y;            // the server's public Y, minimal big-endian
  std::string nonce;               // 12 random bytes
  std::string ciphertext_and_tag;  // AES-GCM ciphertext, then its 16-byte tag
};

// Seals `profile` for the holder of the P-256 private key whose public point
// is (client_x, client_y), each an unsigned big-endian integer of any length
// (leading zero bytes allowed, an empty field reads as 0).
//
// A fresh server key pair is made for every call. The AES key is the X
// coordinate of the shared point, as an unsigned big-endian integer without
// leading zero bytes, used as is (no key derivation); AES-128/192/256 by its
// length; the additional authenticated data is empty.
//
// Returns InvalidArgument when the client point is not a point of P-256 (the
// point at infinity and coordinates not below the field prime included), and
// Internal when the crypto library fails. Safe for concurrent use.
[[nodiscard]] absl::StatusOr<SealedProfile> SealProfile(
    std::string_view client_x, std::string_view client_y,
    std::string_view profile);

}  // namespace kavo::dev_api

#endif  // KAVO_TOOLS_DEV_API_PROFILE_SEALER_H_
