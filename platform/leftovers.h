// Temporary files that WriteFileAtomic (platform/file.h) leaves behind when
// the process ends between their creation and the rename: each may hold a
// whole decrypted profile.
#ifndef KAVO_PLATFORM_LEFTOVERS_H_
#define KAVO_PLATFORM_LEFTOVERS_H_

#include <string>

namespace kavo::platform {

struct LeftoverRemoval {
  int removed = 0;
  // The first failure, "<operation> <path>: <system reason>"; empty when
  // there was none. Removal goes on past a failure.
  std::string error;
};

// Removes the temporary files of WriteFileAtomic(path, ...) from the
// directory of `path`: regular files whose names are exactly the ones it
// makes (POSIX: "<name>.tmp." and six letters or digits; Windows:
// "<name>.tmp.<process id>.<counter>"). Symbolic links, directories and
// other files are left alone, and no link is followed.
// REQUIRES: no other process writes `path` meanwhile (its temporary file
// would go).
//
// Thread safety: safe to call from any thread, but not while this process
// writes `path`.
[[nodiscard]] LeftoverRemoval RemoveLeftoverTemporaries(
    const std::string& path);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_LEFTOVERS_H_
