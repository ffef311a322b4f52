// Standard input that is no console (a pipe, a file, the null device) is
// never taken for one, so that kavoctl reads secrets from it only when told
// to, and never waits on a prompt nobody sees. (Echo itself cannot be
// watched here: the tests run without a console.)
#include <windows.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/console.h"
#include "platform/test_temp_dir.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

using ::testing::StartsWith;

// Makes `handle` the process's standard input while it lives.
class StdinAs {
 public:
  explicit StdinAs(HANDLE handle) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    ::SetStdHandle(STD_INPUT_HANDLE, handle);
  }
  ~StdinAs() { ::SetStdHandle(STD_INPUT_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

TEST(ConsoleTest, StandardInputThatIsNoConsoleIsNotTakenForOne) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  ScopedHandle pipe_in(read_end);
  ScopedHandle pipe_out(write_end);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(pipe_out.get(), "secret\r\n", 8, &written, nullptr));

  ScopedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(null_device.is_valid());

  TestTempDir dir;
  const std::wstring file_path =
      Widen(dir.WriteFile("input.txt", "secret\r\n"));
  ScopedHandle file(::CreateFileW(file_path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  ASSERT_TRUE(file.is_valid());

  const struct {
    const char* name;
    HANDLE handle;
  } cases[] = {{"pipe", pipe_in.get()},
               {"null device", null_device.get()},
               {"file", file.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdinAs stdin_as(c.handle);
    EXPECT_FALSE(StdinIsConsole());
    // A prompt is refused at once rather than read from what is no console.
    std::string line = "untouched";
    EXPECT_THAT(ReadLineWithoutEcho("Password: ", &line),
                StartsWith("cannot read the console mode: "));
    EXPECT_EQ(line, "untouched");
    RestoreConsoleEcho();  // nothing to restore: harmless
  }

  // The pipe still holds what was written: nothing was read from it.
  DWORD available = 0;
  ASSERT_TRUE(
      ::PeekNamedPipe(pipe_in.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 8u);
}

}  // namespace
}  // namespace kavo::platform
