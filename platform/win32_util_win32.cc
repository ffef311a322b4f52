/*
 * Turns Windows API results into owned objects and plain strings. The owner-only descriptor is
 * built as a chain: the process token yields the user's SID, the SID goes into an SDDL string, and
 * the system parses that into a descriptor, which the object frees. A failed step stores its error
 * code and leaves the descriptor null. WindowsError fetches the system's UTF-16 message and
 * converts it with Narrow.
 */
#include <windows.h>
// windows.h first: sddl.h builds on its types.
#include <sddl.h>

#include <vector>

#include "platform/win32_util.h"

namespace kavo::platform {

OwnerOnlyDescriptor::OwnerOnlyDescriptor(bool inheritable) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    error_ = ::GetLastError();
    return;
  }
  // Closes the token on every return below; error_ is set before that, so CloseHandle cannot
  // disturb the code.
  ScopedHandle token(raw_token);
  // The first call has no buffer and fails by design, only setting size to what the second needs.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size,
                             &size)) {
    error_ = ::GetLastError();
    return;
  }
  // The SID it points to lies inside buffer, so buffer must live until the conversion is done.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &sid)) {
    error_ = ::GetLastError();
    return;
  }
  // D:P = a protected access list; one entry: allow (A) file all access
  // (FA) to the user's SID, inherited by objects (OI) and containers (CI)
  // inside when asked for.
  const std::wstring sddl = std::wstring(L"D:P(A;") +
                            (inheritable ? L"OICI" : L"") + L";FA;;;" + sid +
                            L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    error_ = ::GetLastError();
    return;
  }
  descriptor_ = descriptor;
}

OwnerOnlyDescriptor::~OwnerOnlyDescriptor() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

bool ScopedHandle::is_valid() const {
  return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

void ScopedHandle::Close() {
  if (is_valid()) ::CloseHandle(handle_);
  handle_ = nullptr;
}

std::wstring Widen(const std::string& utf8) {
  // The API rejects a zero length, so empty text returns early.
  if (utf8.empty()) return std::wstring();
  // Without an output buffer the call only counts: "é" is 2 bytes in and gives length 1.
  const int length = ::MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring utf16(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        utf16.data(), length);
  return utf16;
}

std::string Narrow(const std::wstring& utf16) {
  if (utf16.empty()) return std::string();
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(),
                                           static_cast<int>(utf16.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(),
                        static_cast<int>(utf16.size()), utf8.data(), length,
                        nullptr, nullptr);
  return utf8;
}

std::string WindowsError(const std::string& context, unsigned long error_code) {
  wchar_t* message = nullptr;
  // No insert arguments are passed, so placeholders such as %1 must stay as text.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring reason;
  if (length > 0 && message != nullptr) reason.assign(message, length);
  if (message != nullptr) ::LocalFree(message);
  // "Access is denied.\r\n" loses '\n', '\r' and '.' in turn.
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' ||
                             reason.back() == L'.' || reason.back() == L' ')) {
    reason.pop_back();
  }
  if (reason.empty()) {
    return context + ": Windows error " + std::to_string(error_code);
  }
  return context + ": " + Narrow(reason);
}

}  // namespace kavo::platform
