// Error texts from errno values, shared by the POSIX files of this directory.
#ifndef KAVO_PLATFORM_POSIX_ERROR_H_
#define KAVO_PLATFORM_POSIX_ERROR_H_

#include <string>

namespace kavo::platform {

// "<context>: <reason>", where the reason is the system's text for
// `error_number` starting in lower case, e.g. PosixError("open conf.ovpn",
// EACCES) == "open conf.ovpn: permission denied". `context` names the
// operation and its target.
std::string PosixError(const std::string& context, int error_number);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_POSIX_ERROR_H_
