#include <windows.h>

#include "platform/leftovers.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

bool AllDigits(std::wstring_view text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

// WriteFileAtomic names its temporary files "<name>.tmp.<pid>.<counter>".
bool IsTemporaryName(std::wstring_view name, std::wstring_view prefix) {
  if (name.size() <= prefix.size()) return false;
  // File names compare without regard to case on Windows.
  if (::CompareStringOrdinal(name.data(), static_cast<int>(prefix.size()),
                             prefix.data(), static_cast<int>(prefix.size()),
                             TRUE) != CSTR_EQUAL) {
    return false;
  }
  const std::wstring_view rest = name.substr(prefix.size());
  const std::size_t dot = rest.find(L'.');
  return dot != std::wstring_view::npos && AllDigits(rest.substr(0, dot)) &&
         AllDigits(rest.substr(dot + 1));
}

}  // namespace

LeftoverRemoval RemoveLeftoverTemporaries(const std::string& path) {
  LeftoverRemoval result;
  const std::wstring wide = Widen(path);
  const std::size_t sep = wide.find_last_of(L"\\/");
  // The directory with its separator, so that a name appends to it.
  const std::wstring dir =
      sep == std::wstring::npos ? L".\\" : wide.substr(0, sep + 1);
  const std::wstring prefix =
      (sep == std::wstring::npos ? wide : wide.substr(sep + 1)) + L".tmp.";

  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((dir + prefix + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      result.error = WindowsError("list " + Narrow(dir), error);
    }
    return result;
  }
  do {
    // A link or junction named like a temporary file is left as it is, and
    // so is whatever it points at.
    if ((found.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !IsTemporaryName(found.cFileName, prefix)) {
      continue;
    }
    const std::wstring file = dir + found.cFileName;
    if (::DeleteFileW(file.c_str())) {
      ++result.removed;
      continue;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && result.error.empty()) {
      result.error = WindowsError("remove " + Narrow(file), error);
    }
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return result;
}

}  // namespace kavo::platform
