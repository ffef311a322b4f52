// The hidden prompt on a pseudo-terminal standing in for the user's: echo is
// off exactly while the line is read, the secret never shows, and echo comes
// back after the line, at the end of input, and when a handler restores it
// while the read still waits.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/console.h"

namespace kavo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A pseudo-terminal as standard input while it lives.
class TerminalAsStdin {
 public:
  TerminalAsStdin() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(slave_, STDIN_FILENO);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~TerminalAsStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(slave_);
    ::close(master_);
    ClearEndOfInput();
  }

  // After the end of input both std::cin and the stdio stream under it
  // keep reporting it until cleared.
  static void ClearEndOfInput() {
    std::cin.clear();
    std::clearerr(stdin);
  }

  bool Echoes() const {
    termios settings;
    EXPECT_EQ(::tcgetattr(slave_, &settings), 0);
    return (settings.c_lflag & ECHO) != 0;
  }

  // Waits up to 10 s until echo is as `on` says.
  bool WaitForEcho(bool on) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Echoes() != on) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void Type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  // What the terminal has shown so far.
  std::string Shown() const {
    std::string shown;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
      shown.append(buffer, static_cast<size_t>(n));
    }
    return shown;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

TEST(ConsolePosixTest, ReadsALineUnseenAndPutsEchoBack) {
  TerminalAsStdin terminal;
  ASSERT_TRUE(StdinIsConsole());
  ASSERT_TRUE(terminal.Echoes());

  std::string line;
  std::string error = "not returned";
  std::thread reader([&] { error = ReadLineWithoutEcho("Password: ", &line); });
  ASSERT_TRUE(terminal.WaitForEcho(false));
  terminal.Type("s3cret pass\n");
  reader.join();

  EXPECT_EQ(error, "");
  EXPECT_EQ(line, "s3cret pass");
  EXPECT_TRUE(terminal.Echoes());
  // Only the line break showed, so that what follows starts a new line.
  const std::string shown = terminal.Shown();
  EXPECT_THAT(shown, Not(HasSubstr("s3cret")));
  EXPECT_THAT(shown, HasSubstr("\n"));
}

TEST(ConsolePosixTest, EchoComesBackAtTheEndOfInputAndOnRequest) {
  TerminalAsStdin terminal;

  // The end of input (Ctrl-D at the start of a line).
  std::string line = "untouched";
  std::string error;
  std::thread reader([&] { error = ReadLineWithoutEcho("Code: ", &line); });
  ASSERT_TRUE(terminal.WaitForEcho(false));
  terminal.Type("\x04");
  reader.join();
  EXPECT_EQ(error, "nothing was entered");
  EXPECT_TRUE(terminal.Echoes());
  TerminalAsStdin::ClearEndOfInput();

  // A handler ending the process restores echo while the read still waits.
  std::thread waiting([&] { error = ReadLineWithoutEcho("Code: ", &line); });
  ASSERT_TRUE(terminal.WaitForEcho(false));
  RestoreConsoleEcho();
  EXPECT_TRUE(terminal.Echoes());
  terminal.Type("123456\n");
  waiting.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(line, "123456");
  EXPECT_TRUE(terminal.Echoes());
}

TEST(ConsolePosixTest, TheNullDeviceIsNoTerminalAndGetsNoPrompt) {
  int saved = ::dup(STDIN_FILENO);
  int null_device = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_device, 0);
  ::dup2(null_device, STDIN_FILENO);
  EXPECT_FALSE(StdinIsConsole());
  std::string line = "untouched";
  EXPECT_THAT(ReadLineWithoutEcho("Password: ", &line),
              ::testing::StartsWith("cannot read terminal settings: "));
  EXPECT_EQ(line, "untouched");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null_device);
}

}  // namespace
}  // namespace kavo::platform
