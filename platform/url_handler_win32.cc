#include <windows.h>

#include "platform/url_handler.h"
#include "platform/win32_util.h"

namespace kavo::platform {

std::string FindUrlHandler(std::string* program) {
  const UINT size = ::GetSystemDirectoryW(nullptr, 0);
  if (size == 0) {
    return WindowsError("find the system directory", ::GetLastError());
  }
  std::wstring dir(size, L'\0');
  const UINT length = ::GetSystemDirectoryW(dir.data(), size);
  if (length == 0 || length >= size) {
    return WindowsError("find the system directory", ::GetLastError());
  }
  dir.resize(length);
  if (dir.back() != L'\\') dir.push_back(L'\\');
  *program = Narrow(dir + L"rundll32.exe");
  return "";
}

}  // namespace kavo::platform
