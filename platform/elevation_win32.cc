/*
 * Looks for Wine's export in ntdll first, because under Wine the token's elevation must not count.
 */
#include "platform/elevation.h"

#include <windows.h>

namespace kavo::platform {

bool RunsUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool RunsElevated() {
  if (RunsUnderWine()) return false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenElevation, &elevation,
                                        sizeof elevation, &size);
  CloseHandle(token);
  // A failed query can leave the struct zeroed, which reads as not elevated, so `read` is tested
  // first.
  return !read || elevation.TokenIsElevated != 0;
}

}  // namespace kavo::platform
