#include <stdlib.h>
#include <windows.h>

#include <string>

#include "platform/environment.h"

namespace kavo::platform {
namespace {

// Whether the process's environment block holds `name` (any case), an
// empty value included.
bool InBlock(const std::wstring& name) {
  ::SetLastError(ERROR_SUCCESS);
  if (::GetEnvironmentVariableW(name.c_str(), nullptr, 0) > 0) return true;
  return ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

bool InRuntime(const char* name) { return ::getenv(name) != nullptr; }

}  // namespace

Removal RemoveEnvironmentVariable(const char* name) {
  // The names are ASCII (the callers' own constants); widened byte by byte.
  std::wstring wide;
  for (const char* p = name; *p != '\0'; ++p) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  }
  if (!InBlock(wide) && !InRuntime(name)) return Removal::kNotSet;
  // A block handed to CreateProcess may hold the same name twice in
  // different cases; each call removes one entry, so repeat while one is
  // found. The bound only guards against a call that does not remove.
  for (int i = 0; i < 16 && (InBlock(wide) || InRuntime(name)); ++i) {
    // An empty value removes the variable from the C runtime's copies
    // (narrow and wide); a null one removes it from the block.
    (void)::_putenv_s(name, "");
    (void)::SetEnvironmentVariableW(wide.c_str(), nullptr);
  }
  return InBlock(wide) || InRuntime(name) ? Removal::kFailed
                                          : Removal::kRemoved;
}

}  // namespace kavo::platform
