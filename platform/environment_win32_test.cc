// RemoveEnvironmentVariable on Windows: the process's environment block,
// which child processes inherit, is cleared as well as the C runtime's
// copy, which is all that getenv shows.
#ifdef _WIN32

#include <stdlib.h>
#include <windows.h>

#include "gtest/gtest.h"
#include "platform/environment.h"

namespace kavo::platform {
namespace {

// Whether the process's environment block holds `name`, empty or not.
bool InBlock(const wchar_t* name) {
  ::SetLastError(ERROR_SUCCESS);
  if (::GetEnvironmentVariableW(name, nullptr, 0) > 0) return true;
  return ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

TEST(RemoveEnvironmentVariableWin32Test, ClearsTheBlockAndTheRuntimeCopy) {
  ASSERT_EQ(::_putenv_s("KAVO_ENV_TEST_BOTH", "C:\\x\\openssl.cnf"), 0);
  ASSERT_TRUE(InBlock(L"KAVO_ENV_TEST_BOTH"));
  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_BOTH"), Removal::kRemoved);
  EXPECT_FALSE(InBlock(L"KAVO_ENV_TEST_BOTH"));
  EXPECT_EQ(::getenv("KAVO_ENV_TEST_BOTH"), nullptr);
}

// Set in the block alone, as by a library that calls the system directly:
// getenv does not see it, a child would.
TEST(RemoveEnvironmentVariableWin32Test, FindsAVariableOnlyInTheBlock) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KAVO_ENV_TEST_BLOCK", L"x"));
  ASSERT_EQ(::getenv("KAVO_ENV_TEST_BLOCK"), nullptr);
  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_BLOCK"),
            Removal::kRemoved);
  EXPECT_FALSE(InBlock(L"KAVO_ENV_TEST_BLOCK"));

  // An empty value in the block counts as set.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KAVO_ENV_TEST_BLOCK", L""));
  ASSERT_TRUE(InBlock(L"KAVO_ENV_TEST_BLOCK"));
  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_BLOCK"),
            Removal::kRemoved);
  EXPECT_FALSE(InBlock(L"KAVO_ENV_TEST_BLOCK"));
}

}  // namespace
}  // namespace kavo::platform

#endif  // _WIN32
