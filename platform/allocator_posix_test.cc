#include "platform/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace
}  // namespace kavo::platform
