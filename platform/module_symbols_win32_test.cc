// Names of this test program's own functions, read from its file on disk
// through the loader's record of the module.
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/module_symbols.h"

namespace kavo::platform {
namespace {

using testing::HasSubstr;

[[gnu::noinline]] int StaticFunctionForTest(int x) {
  volatile int y = x;  // a body of some bytes, not folded into the caller
  return y * 3 + 1;
}

const int kConstantForTest = 7;

const void* Inside(const void* function, int bytes) {
  return static_cast<const char*>(function) + bytes;
}

TEST(ModuleFunctionNameTest, NamesFunctionsOfThisProgram) {
  EXPECT_EQ(StaticFunctionForTest(1), 4);
  const void* fn = reinterpret_cast<const void*>(&StaticFunctionForTest);
  for (int offset : {0, 1, 4}) {
    EXPECT_EQ(ModuleFunctionName(Inside(fn, offset)),
              "kavo::platform::(anonymous namespace)::"
              "StaticFunctionForTest(int)")
        << offset;
  }
  // An external function of a library linked into the program.
  EXPECT_THAT(ModuleFunctionName(
                  Inside(reinterpret_cast<const void*>(&DemangleSymbol), 2)),
              HasSubstr("kavo::platform::DemangleSymbol"));
}

TEST(ModuleFunctionNameTest, NoNameOutsideCode) {
  int on_stack = 0;
  std::vector<char> on_heap(64);
  EXPECT_EQ(ModuleFunctionName(&on_stack), "");
  EXPECT_EQ(ModuleFunctionName(on_heap.data()), "");
  EXPECT_EQ(ModuleFunctionName(&kConstantForTest), "");  // in the image
  EXPECT_EQ(ModuleFunctionName(nullptr), "");
}

TEST(ModuleFunctionNameTest, ConcurrentCallersAgree) {
  // Under CTest each test is a process of its own, so the threads race to
  // read the table for the first time.
  const void* fn =
      Inside(reinterpret_cast<const void*>(&StaticFunctionForTest), 1);
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  for (std::string& name : names) {
    threads.emplace_back([&name, fn] { name = ModuleFunctionName(fn); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& name : names) {
    EXPECT_THAT(name, HasSubstr("StaticFunctionForTest"));
  }
}

}  // namespace
}  // namespace kavo::platform
