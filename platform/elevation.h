// Whether the service runs with more rights than the user's own programs.
// An elevated service may trust only what an administrator controls: the
// user's unelevated programs run as the same account, so "written by this
// account" says nothing about who wrote it.
#ifndef KAVO_PLATFORM_ELEVATION_H_
#define KAVO_PLATFORM_ELEVATION_H_

namespace kavo::platform {

// Windows: the process token is elevated (TokenElevation), as a program
// started through UAC's consent is; a token that cannot be read counts as
// elevated, so that a failure never relaxes a check. Under Wine, never:
// Wine gives every process a full token, but all of them run as one host
// account with the same rights, so elevation is no boundary there, and its
// access lists are made up from the host's mode bits, so no list that only
// administrators could write exists. POSIX: the effective user is root.
//
// Thread safety: safe to call from any thread.
[[nodiscard]] bool RunsElevated();

// Whether this program runs under Wine, which marks its ntdll with an
// export of its own (the system directory's ntdll, which no program
// replaces). Always false on POSIX.
[[nodiscard]] bool RunsUnderWine();

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_ELEVATION_H_
