// How the C library's allocator gives freed memory back to the system.
#ifndef KAVO_PLATFORM_ALLOCATOR_H_
#define KAVO_PLATFORM_ALLOCATOR_H_

#include <chrono>
#include <cstddef>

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

// With glibc, serves every thread's allocations from at most
// kServiceArenas arenas, where glibc would make up to eight per core. An
// arena never gives back the free memory at its top below a threshold
// (128 KiB), nor does malloc_trim for any arena but the first, so each
// arena that a burst of calls on many threads once needed keeps up to a
// few hundred KiB resident for good: measured after a minute of calls on
// sixteen connections, 16 arenas held 3.4 MiB, 2.5 MiB of it free. The
// service's calls are short and few at once, so few arenas cost it no
// measurable pace. Elsewhere it does nothing.
//
// Thread safety: call once at start, before other threads allocate.
inline constexpr int kServiceArenas = 2;
void UseFewArenas();

// With glibc, starts a thread of its own that wakes every `period` and,
// when the allocator holds more than `slack` bytes of freed memory, gives
// the whole pages of it back to the system (malloc_trim). Freed small
// blocks stay in the arena of the thread that used them, and a burst of
// calls on many threads leaves each arena with free pages between blocks
// still in use, which nothing else returns: over a day of sign-ins,
// connects and sign-outs they add up. A check costs one walk of the
// arenas' free lists; the trim runs only when there is something to give
// back, and takes each arena's lock in turn, briefly. Elsewhere it does
// nothing.
//
// Thread safety: call once. The thread runs until the process ends and
// takes the signal mask of the calling thread.
void ReturnFreedMemoryPeriodically(std::chrono::seconds period,
                                   std::size_t slack);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_ALLOCATOR_H_
