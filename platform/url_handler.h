// The program that opens a web address in the user's default browser.
#ifndef KAVO_PLATFORM_URL_HANDLER_H_
#define KAVO_PLATFORM_URL_HANDLER_H_

#include <string>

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

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_URL_HANDLER_H_
