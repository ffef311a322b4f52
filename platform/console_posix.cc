#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace kavo::platform {
namespace {

// The settings to put back while a read has echo turned off.
std::mutex terminal_mu;
std::optional<termios> saved_terminal;  // guarded by terminal_mu

}  // namespace

bool StdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

void RestoreConsoleEcho() {
  std::lock_guard<std::mutex> lock(terminal_mu);
  if (saved_terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_terminal);
    saved_terminal.reset();
  }
}

std::string ReadLineWithoutEcho(std::string_view prompt, std::string* line) {
  termios original;
  if (::tcgetattr(STDIN_FILENO, &original) != 0) {
    return std::string("cannot read terminal settings: ") +
           std::strerror(errno);
  }
  // ECHONL keeps the line break visible while the text stays hidden.
  termios quiet = original;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  {
    std::lock_guard<std::mutex> lock(terminal_mu);
    saved_terminal = original;
  }
  std::cerr << prompt << std::flush;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    const int err = errno;
    RestoreConsoleEcho();
    return std::string("cannot turn off echo: ") + std::strerror(err);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *line));
  RestoreConsoleEcho();
  if (!got) return "nothing was entered";
  return "";
}

}  // namespace kavo::platform
