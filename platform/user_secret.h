// Secrets kept at rest so that only the user this process runs as can read
// them back.
#ifndef KAVO_PLATFORM_USER_SECRET_H_
#define KAVO_PLATFORM_USER_SECRET_H_

#include <string>
#include <string_view>

namespace kavo::platform {

// Whether ProtectForUser encrypts (Windows) or passes the bytes through
// (POSIX, where the owner-only files of the store are the protection).
bool ProtectsSecretsAtRest();

// Windows: `plain` encrypted with the data protection API for the current
// user (CryptProtectData, no prompt); the result is a protected blob, which
// only this user on this machine can decrypt. POSIX: `plain` as it is.
// Returns the empty text on success; otherwise "protect a value: <system
// reason>", and `*out` is unchanged.
[[nodiscard]] std::string ProtectForUser(std::string_view plain,
                                         std::string* out);

// The reverse of ProtectForUser. A value that is not a protected blob (one
// stored before protection began, or on POSIX any value) is returned as it
// is, so that old values stay readable. Returns the empty text on success;
// otherwise "unprotect a value: <system reason>" (a blob of another user or
// machine, or a damaged one), and `*out` is unchanged.
[[nodiscard]] std::string UnprotectForUser(std::string_view stored,
                                           std::string* out);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_USER_SECRET_H_
