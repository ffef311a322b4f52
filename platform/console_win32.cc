#include <windows.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

// The console mode to put back while a read has echo turned off.
std::mutex console_mu;
HANDLE saved_input = nullptr;     // guarded by console_mu
std::optional<DWORD> saved_mode;  // guarded by console_mu

}  // namespace

bool StdinIsConsole() {
  // GetConsoleMode succeeds on console input only; _isatty would also call
  // the null device a console.
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void RestoreConsoleEcho() {
  std::lock_guard<std::mutex> lock(console_mu);
  if (saved_mode) {
    ::SetConsoleMode(saved_input, *saved_mode);
    saved_mode.reset();
  }
}

std::string ReadLineWithoutEcho(std::string_view prompt, std::string* line) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD original = 0;
  if (!::GetConsoleMode(input, &original)) {
    return WindowsError("cannot read the console mode", ::GetLastError());
  }
  {
    std::lock_guard<std::mutex> lock(console_mu);
    saved_input = input;
    saved_mode = original;
  }
  std::cerr << prompt << std::flush;
  if (!::SetConsoleMode(input, original & ~DWORD{ENABLE_ECHO_INPUT})) {
    const DWORD error = ::GetLastError();
    RestoreConsoleEcho();
    return WindowsError("cannot turn off echo", error);
  }
  // Read as UTF-16 and pass on as UTF-8: a byte read would deliver the
  // console's code page, which the protocol's strings do not take.
  std::wstring text;
  bool line_ended = false;
  DWORD failure = 0;
  for (;;) {
    wchar_t buffer[256];
    DWORD read = 0;
    if (!::ReadConsoleW(input, buffer, 256, &read, nullptr)) {
      failure = ::GetLastError();
      break;
    }
    if (read == 0) break;
    text.append(buffer, read);
    if (text.find(L'\n') != std::wstring::npos) {
      line_ended = true;
      break;
    }
  }
  RestoreConsoleEcho();
  // The console did not show the Enter that ended the line.
  if (line_ended) std::cerr << "\n" << std::flush;
  if (failure != 0 && text.empty()) {
    return WindowsError("cannot read the console", failure);
  }
  text = text.substr(0, text.find(L'\n'));
  if (!text.empty() && text.back() == L'\r') text.pop_back();
  // Ctrl-Z at the start of a line is the console's end of input.
  if ((text.empty() && !line_ended) ||
      (!text.empty() && text.front() == L'\x1a')) {
    return "nothing was entered";
  }
  *line = Narrow(text);
  return "";
}

}  // namespace kavo::platform
