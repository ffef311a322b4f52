#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ with glibc
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavo::platform {

void ReturnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
  // Setting the threshold at all turns its adjustment off (and that of the
  // trim threshold, which stays at its own starting value).
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void UseFewArenas() {
#if defined(__GLIBC__)
  (void)mallopt(M_ARENA_MAX, kServiceArenas);
#endif
}

void ReturnFreedMemoryPeriodically(std::chrono::seconds period,
                                   std::size_t slack) {
#if defined(__GLIBC__)
  std::thread([period, slack] {
    for (;;) {
      std::this_thread::sleep_for(period);
      // fordblks counts the free chunks of every arena, each arena's top
      // included; blocks mapped on their own are not in it.
      if (mallinfo2().fordblks > slack) (void)malloc_trim(0);
    }
  }).detach();
#else
  (void)period;
  (void)slack;
#endif
}

}  // namespace kavo::platform
