#include "platform/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVO_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVO_OWN_ALLOCATOR 1
#endif

namespace kavo::platform {
namespace {

// Kept out of the compiler's reach, so that no allocation is left out.
void* volatile sink;

TEST(ReturnLargeBlocksWhenFreedTest, ABlockLikeOneFreedBeforeIsMappedAndReturned) {
#if !defined(__GLIBC__) || defined(KAVO_OWN_ALLOCATOR)
  GTEST_SKIP() << "glibc's allocator only (a sanitizer brings its own)";
#else
  ReturnLargeBlocksWhenFreed();
  constexpr size_t kBlock = 2 << 20;  // the engine's largest buffer
  sink = std::malloc(kBlock);
  std::memset(sink, 1, kBlock);
  // Left to itself, glibc raises its threshold above this block here.
  std::free(sink);

  const size_t mapped = mallinfo2().hblks;
  sink = std::malloc(kBlock);
  std::memset(sink, 1, kBlock);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1) << "not a mapping of its own";
  std::free(sink);
  EXPECT_EQ(mallinfo2().hblks, mapped) << "not returned when freed";
#endif
}

#if defined(__GLIBC__) && !defined(KAVO_OWN_ALLOCATOR)
// The number of arenas, from the allocator's own report.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  int arenas = 0;
  for (size_t at = report.find("<heap nr="); at != std::string::npos;
       at = report.find("<heap nr=", at + 1)) {
    ++arenas;
  }
  std::free(text);
  return arenas;
}
#endif

TEST(UseFewArenasTest, ThreadsThatAllocateAtOnceShareTheFewArenas) {
#if !defined(__GLIBC__) || defined(KAVO_OWN_ALLOCATOR)
  GTEST_SKIP() << "glibc's allocator only (a sanitizer brings its own)";
#else
  // Arenas that threads of earlier tests in this process made stay.
  const int before = Arenas();
  UseFewArenas();
  // Each thread holds its block until all have allocated, so that none can
  // hand its arena on to the next: without the limit, glibc gives most of
  // them an arena of their own.
  constexpr int kThreads = 12;
  std::atomic<int> allocated{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&allocated] {
      void* block = std::malloc(1000);
      std::memset(block, 1, 1000);
      ++allocated;
      while (allocated.load() < kThreads) std::this_thread::yield();
      std::free(block);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(Arenas(), std::max(before, kServiceArenas));
#endif
}

}  // namespace
}  // namespace kavo::platform
