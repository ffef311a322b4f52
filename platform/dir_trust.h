// Whether a directory is fit to hold the service's state. Whoever can write
// a directory can plant, replace or remove what the service keeps there and
// reads again later (the store, the profile the tunnel program reads), and
// the service may run with more rights than that account.
#ifndef KAVO_PLATFORM_DIR_TRUST_H_
#define KAVO_PLATFORM_DIR_TRUST_H_

#include <string>

namespace kavo::platform {

enum class DirectoryTrust {
  // Only this process's account, root or the system can write it.
  kTrusted,
  // POSIX: as kTrusted, but the directory's group can write it too.
  kGroupWritable,
  // Another account owns it (POSIX: neither this process's user nor root),
  // or every account can write it (POSIX: the other-write bit; Windows: an
  // allow entry that grants write access to Everyone, Users or
  // Authenticated Users, or no access list at all).
  kUntrusted,
  // Nothing exists at the path.
  kMissing,
  // The directory's owner or access list could not be read.
  kUnknown,
};

struct DirectoryCheck {
  DirectoryTrust trust = DirectoryTrust::kTrusted;
  // For kGroupWritable and kUntrusted, what allows the writing, e.g. "it
  // belongs to uid 1000, not to this account (uid 0) or root" or "every
  // account can write to it (mode 0777)"; for kUnknown, the failed operation
  // and the system's reason. Empty otherwise.
  std::string reason;
  // For kGroupWritable and kUntrusted, how to fix it, naming `path`, e.g.
  // "chmod o-w /srv/kavo". Empty otherwise.
  std::string fix;
};

// Examines the directory at `path` (UTF-8); symbolic links are followed, so
// the directory that is used is the one examined. POSIX access lists are not
// examined, only owner and mode bits.
//
// Thread safety: safe to call from any thread.
[[nodiscard]] DirectoryCheck CheckDirectory(const std::string& path);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_DIR_TRUST_H_
