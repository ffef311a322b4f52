// How the C library's allocator gives freed memory back to the system.
#ifndef KAVO_PLATFORM_ALLOCATOR_H_
#define KAVO_PLATFORM_ALLOCATOR_H_

namespace kavo::platform {

// With glibc, keeps the mmap threshold at its starting value (128 KiB): a
// block that large gets a mapping of its own, which free returns to the
// system at once. Left to itself, glibc raises the threshold to the size of
// each such block that is freed, and from then on serves blocks of that size
// from the arena of the allocating thread, which keeps them resident after
// they are freed. Every erase of the store opens and closes storage-engine
// environments, each with a few large working buffers (the largest 2 MiB),
// from whichever thread asks for a sign-out; once the threshold had risen,
// each arena kept its share, and the service grew from 16 MiB to 60-70 MiB
// within a minute of sign-outs. Elsewhere it does nothing.
//
// Thread safety: call once at start, before other threads allocate.
void ReturnLargeBlocksWhenFreed();

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_ALLOCATOR_H_
