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
// owner-only from its creation; it is written whole, flushed to the device,
// and then renamed over `path`, so a reader sees the old content or the new,
// never a part. On failure the temporary file is removed and the old file is
// left as it was.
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
