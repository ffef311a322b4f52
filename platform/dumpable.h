// Keeping the process's memory, which holds passwords, one-time codes and
// the session token while they are in use, out of other hands.
#ifndef KAVO_PLATFORM_DUMPABLE_H_
#define KAVO_PLATFORM_DUMPABLE_H_

#include <string>

namespace kavo::platform {

// On Linux, marks the process not dumpable (PR_SET_DUMPABLE 0): a crash
// writes no core dump, and other processes of the same user can neither
// attach to it nor read its memory through /proc. Programs it starts later
// are dumpable again (exec resets the mark). Elsewhere it does nothing.
// Returns "" on success, or the failed operation and the system's reason.
//
// Thread safety: affects the whole process; call once at start.
[[nodiscard]] std::string KeepMemoryPrivate();

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_DUMPABLE_H_
