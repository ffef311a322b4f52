// Writing files that only the owning user may read.
#ifndef KAVO_PLATFORM_FILE_H_
#define KAVO_PLATFORM_FILE_H_

#include <string>
#include <string_view>

namespace kavo::platform {

// Replaces the file at `path` (UTF-8) with exactly `bytes`, readable and
// writable by the owning user only (mode 0600 on POSIX, a protected
// owner-only access list on Windows), whatever the old file allowed.
//
// The bytes go to a new temporary file in the same directory that is
// owner-only from its creation; it is written whole and then renamed over
// `path`, so a reader sees the old content or the new, never a part. On
// failure the temporary file is removed and the old file is left as it was.
//
// Not durable: nothing is flushed to the device, so after a power loss the
// file may hold either content or be empty. Meant for files that are written
// anew before each use and read at once, such as the connect profile.
//
// On Windows the replacement also succeeds while another process holds the
// old file open, as long as that process allows deletion (as readers that
// share the file usually do); a holder that does not is waited out for a
// short, bounded time, after which the write fails.
//
// Returns the empty text on success; otherwise "<operation> <path>: <system
// reason>" with `path` as given, e.g. "open conf.ovpn: permission denied" or
// "write conf.ovpn: no space left on device".
//
// Thread safety: safe to call concurrently, also for the same path (the last
// rename wins).
[[nodiscard]] std::string WriteFileAtomic(const std::string& path,
                                          std::string_view bytes);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_FILE_H_
