// The program that opens a web address in the user's default browser, and
// how the service starts it: only for an absolute https:// address, and, when
// the service runs elevated on Windows, only with the desktop user's own
// unelevated token.
//
// Why both rules: the handler ("url.dll,FileProtocolHandler") treats a text
// without a scheme as a file name first and looks it up in the working
// directory, in PATH and through file associations under the user's own
// registry hive, which elevated programs honour too; and whatever program the
// user's associations name (the browser, or what an unelevated program put
// there) would run with the token the handler runs with. An https:// address
// always goes to the https protocol's handler, and running that as the user
// gives it nothing the user's own programs do not have already.
#ifndef KAVO_PLATFORM_URL_HANDLER_H_
#define KAVO_PLATFORM_URL_HANDLER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace kavo::platform {

// The handler opens the address given after its first argument,
// "url.dll,FileProtocolHandler".
//
// Sets `*program` to the URL handler to start with Process::Start and
// returns the empty text, or returns "<operation>: <system reason>" and
// leaves `*program` unchanged.
//
// Windows: "<system directory>\rundll32.exe", the system directory as
// GetSystemDirectoryW names it. Never a search: a search without a full
// path looks in the working directory and the program's own directory first,
// where an unprivileged process could plant its own rundll32.exe for the
// (elevated) service to run.
// POSIX: "rundll32", looked up through PATH. There is no such program on
// POSIX systems; the name is kept so that tests can put a stand-in first in
// PATH.
//
// Thread safety: safe for concurrent use.
[[nodiscard]] std::string FindUrlHandler(std::string* program);

// True when `url` is an absolute web address of the https scheme that the
// handler cannot take for anything else: "https://" (lower case), a host
// name of ASCII letters, digits, '-' and '.' that starts with a letter or
// digit, an optional ":<port>" of 1 to 5 digits, and then nothing or a
// path, query or fragment (starting with '/', '?' or '#') of printable
// ASCII other than space, '"', '<', '>', '\', '^', '`', '{', '|' and '}'.
// No user information ("user@"), no IP literal in brackets, no control
// character, nothing outside ASCII. Pure function.
[[nodiscard]] inline bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  const std::size_t host_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, host_end);
  const std::string_view rest =
      host_end == std::string_view::npos ? "" : url.substr(host_end);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto alnum = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (const std::size_t colon = authority.find(':');
      colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!digit(c)) return false;
    }
    authority = authority.substr(0, colon);
  }
  if (authority.empty() || !alnum(authority.front())) return false;
  for (char c : authority) {
    if (!alnum(c) && c != '-' && c != '.') return false;
  }
  for (char c : rest) {
    if (c <= ' ' || c > '~') return false;  // controls, space, non-ASCII
    if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The outcome of a token source: exactly one of the two fields is set.
struct UserTokenResult {
  // Windows: a primary access token (a HANDLE) open for TOKEN_QUERY,
  // TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY, closed when the last copy of
  // the pointer goes.
  std::shared_ptr<void> token;
  // Why there is no token: "<operation>: <reason>". Names no secret.
  std::string error;
};

// Where an elevated service gets the token its URL handler runs with.
using UserTokenSource = std::function<UserTokenResult()>;

// The desktop user's own token: a primary duplicate of the token of the
// process that owns the shell window of this desktop (GetShellWindow), the
// program the user signed in to, which runs unelevated under UAC.
// Fails, saying why, when this desktop has no shell window (no user signed
// in here, the service's own session, the shell not running) or any step of
// opening the shell's process and token fails. Whatever process holds the
// shell window, its token gives the handler no more than that process
// already has: a process can only register the shell window of its own
// desktop, and with its own token.
// POSIX: always fails; there is no desktop user there.
//
// Thread safety: safe for concurrent use.
[[nodiscard]] UserTokenResult DesktopUserToken();

// How StartUrlHandler starts the handler.
struct UrlHandlerStart {
  // Whether the service runs elevated (platform::RunsElevated()).
  bool elevated = true;
  // Where the token of an elevated start comes from.
  UserTokenSource desktop_user = DesktopUserToken;
  // The program to start in place of FindUrlHandler's; empty in the service.
  // Tests name a harmless program here so that no browser opens.
  std::string handler_for_test;
};

// The outcome of StartUrlHandler.
struct UrlHandlerResult {
  enum class Code {
    kStarted,        // `process` runs
    kNotHttps,       // the address was refused; nothing was started
    kNoDesktopUser,  // elevated and no desktop user's token; nothing started
    kFailed,         // the handler could not be found or started
  };
  Code code = Code::kFailed;
  // Set exactly when `code` is kStarted.
  std::shared_ptr<Process> process;
  // True when the handler runs with the desktop user's token rather than
  // the service's own.
  bool as_desktop_user = false;
  // Empty when started; otherwise why not, as the parts below say.
  std::string error;
};

// Starts the URL handler on `url`: the handler with the arguments
// ("url.dll,FileProtocolHandler", url), loose (ChildTree::kLoose: the
// browser it hands the address to must outlive it), its output discarded.
// Does not wait for it.
//
// `url` must be an absolute https:// address (IsHttpsUrl); any other text is
// refused with kNotHttps and "not an absolute https:// address: <url>",
// and nothing is started, so that no caller can bring back the handler's
// file lookup.
//
// Windows, `how.elevated`: the handler runs with the token from
// `how.desktop_user` (Process::StartWithToken), never with the service's.
// When the source gives no token, nothing is started: kNoDesktopUser, with
// the source's reason. Not elevated: Process::Start, the service's own
// token, as for any child.
// POSIX: `how.elevated` and `how.desktop_user` are not used: a root service
// there has no notion of a desktop user, and the handler is a test
// stand-in; it starts with Process::Start.
//
// Thread safety: safe for concurrent use.
[[nodiscard]] UrlHandlerResult StartUrlHandler(const std::string& url,
                                               const UrlHandlerStart& how);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_URL_HANDLER_H_
