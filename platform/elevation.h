// Whether the service runs with more rights than the user's own programs.
// An elevated service may trust only what an administrator controls: the
// user's unelevated programs run as the same account, so "written by this
// account" says nothing about who wrote it.
#ifndef KAVO_PLATFORM_ELEVATION_H_
#define KAVO_PLATFORM_ELEVATION_H_

namespace kavo::platform {

// Windows: the process token is elevated (TokenElevation), as a program
// started through UAC's consent is; a token that cannot be read counts as
// elevated, so that a failure never relaxes a check. POSIX: the effective
// user is root.
//
// Thread safety: safe to call from any thread.
[[nodiscard]] bool RunsElevated();

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_ELEVATION_H_
