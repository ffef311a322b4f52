#include "platform/environment.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"

namespace kavo::platform {
namespace {

void Set(const char* name, const char* value) {
#ifdef _WIN32
  ASSERT_EQ(::_putenv_s(name, value), 0);
#else
  ASSERT_EQ(::setenv(name, value, 1), 0);
#endif
}

TEST(RemoveEnvironmentVariableTest, RemovesOnlyTheNamedVariable) {
  Set("KAVO_ENV_TEST_GONE", "/tmp/openssl.cnf");
  Set("KAVO_ENV_TEST_GONE_NOT", "kept");
  Set("KAVO_ENV_TEST_KEPT", "kept");

  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_GONE"), Removal::kRemoved);
  EXPECT_EQ(::getenv("KAVO_ENV_TEST_GONE"), nullptr);
  // A longer name that begins with it, and another name, stay.
  ASSERT_NE(::getenv("KAVO_ENV_TEST_GONE_NOT"), nullptr);
  EXPECT_EQ(std::string(::getenv("KAVO_ENV_TEST_GONE_NOT")), "kept");
  ASSERT_NE(::getenv("KAVO_ENV_TEST_KEPT"), nullptr);
  EXPECT_EQ(std::string(::getenv("KAVO_ENV_TEST_KEPT")), "kept");

  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_GONE"), Removal::kNotSet);
  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_NEVER_SET"),
            Removal::kNotSet);
}

// Names compare as the system compares them: exactly on POSIX, where the
// libraries look up only the exact name, and without regard to case on
// Windows, where any case names the same variable.
TEST(RemoveEnvironmentVariableTest, ComparesNamesAsTheSystemDoes) {
  Set("kavo_env_test_case", "x");
#ifdef _WIN32
  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_CASE"), Removal::kRemoved);
  EXPECT_EQ(::getenv("kavo_env_test_case"), nullptr);
#else
  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_CASE"), Removal::kNotSet);
  EXPECT_NE(::getenv("kavo_env_test_case"), nullptr);
  EXPECT_EQ(RemoveEnvironmentVariable("kavo_env_test_case"), Removal::kRemoved);
#endif
}

TEST(RemoveEnvironmentVariableTest, AnEmptyValueCountsAsSet) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime cannot hold an empty value; "
                  "environment_win32_test.cc sets one in the process's block";
#else
  Set("KAVO_ENV_TEST_EMPTY", "");
  EXPECT_EQ(RemoveEnvironmentVariable("KAVO_ENV_TEST_EMPTY"),
            Removal::kRemoved);
  EXPECT_EQ(::getenv("KAVO_ENV_TEST_EMPTY"), nullptr);
#endif
}

}  // namespace
}  // namespace kavo::platform
