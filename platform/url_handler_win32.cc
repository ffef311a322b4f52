#include <windows.h>

#include <utility>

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

UserTokenResult DesktopUserToken() {
  // The shell is the program the user signed in to; under UAC it runs with
  // the user's filtered (unelevated) token even when the user is an
  // administrator, and as the signed-in user even when an administrator's
  // credentials elevated this service.
  HWND shell = ::GetShellWindow();
  if (shell == nullptr) {
    return {nullptr,
            "find the desktop user: this desktop has no shell window (no "
            "user signed in here, or the shell is not running)"};
  }
  DWORD pid = 0;
  ::GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) {
    return {nullptr, WindowsError("find the process of the shell window",
                                  ::GetLastError())};
  }
  const std::string context = "shell process " + std::to_string(pid);
  ScopedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.is_valid()) {
    return {nullptr, WindowsError("open " + context, ::GetLastError())};
  }
  HANDLE own = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_DUPLICATE, &own)) {
    return {nullptr,
            WindowsError("open the token of " + context, ::GetLastError())};
  }
  ScopedHandle shell_token(own);
  // A primary token of our own, with the rights a process start needs; the
  // shell's token itself is left as it is.
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(shell_token.get(),
                          TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary,
                          &primary)) {
    return {nullptr,
            WindowsError("copy the token of " + context, ::GetLastError())};
  }
  return {std::shared_ptr<void>(primary, ::CloseHandle), ""};
}

UrlHandlerResult StartUrlHandler(const std::string& url,
                                 const UrlHandlerStart& how) {
  using Code = UrlHandlerResult::Code;
  if (!IsHttpsUrl(url)) {
    return {Code::kNotHttps, nullptr, false,
            "not an absolute https:// address: " + url};
  }
  std::string handler = how.handler_for_test;
  if (handler.empty()) {
    if (std::string error = FindUrlHandler(&handler); !error.empty()) {
      return {Code::kFailed, nullptr, false, error};
    }
  }
  const std::vector<std::string> args = {"url.dll,FileProtocolHandler", url};
  if (!how.elevated) {
    StartResult started =
        Process::Start(handler, args, ChildOutput::kDiscard, ChildTree::kLoose);
    if (started.process == nullptr) {
      return {Code::kFailed, nullptr, false, started.error};
    }
    return {Code::kStarted, std::move(started.process), false, ""};
  }
  // Elevated: the handler, and the browser it starts, run as the desktop
  // user or not at all. Never with this service's token, whatever fails.
  UserTokenResult user = how.desktop_user
                             ? how.desktop_user()
                             : UserTokenResult{nullptr, "no token source"};
  if (user.token == nullptr) {
    return {Code::kNoDesktopUser, nullptr, false,
            user.error.empty() ? "no token" : user.error};
  }
  StartResult started = Process::StartWithToken(user.token.get(), handler, args,
                                                ChildTree::kLoose);
  if (started.process == nullptr) {
    return {Code::kFailed, nullptr, false, started.error};
  }
  return {Code::kStarted, std::move(started.process), true, ""};
}

}  // namespace kavo::platform
