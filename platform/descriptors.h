// The process's budget of open descriptors (files, sockets, pipes).
#ifndef KAVO_PLATFORM_DESCRIPTORS_H_
#define KAVO_PLATFORM_DESCRIPTORS_H_

namespace kavo::platform {

// Raises the soft limit on open descriptors to the hard limit, so that the
// process may hold as many as it is allowed to, and returns the soft limit in
// force afterwards. A limit that cannot be raised stays as it was. Returns
// -1 where the platform has no such per-process limit (Windows), and caps
// the answer at the largest int.
//
// Thread safety: safe to call from any thread; the limit is the process's.
int RaiseDescriptorLimit();

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_DESCRIPTORS_H_
