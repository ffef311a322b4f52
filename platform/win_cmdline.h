// Windows command lines, built as CreateProcess and CommandLineToArgvW parse
// them. Plain string code, so it builds and is tested on every system.
#ifndef KAVO_PLATFORM_WIN_CMDLINE_H_
#define KAVO_PLATFORM_WIN_CMDLINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform {

// Returns `arg` such that a Windows program's argument parser reads it back
// as exactly one argument equal to `arg`. An argument that is non-empty and
// holds no blank (space, tab, newline, vertical tab) and no double quote is
// returned unchanged. Otherwise it is enclosed in double quotes; each quote
// inside is escaped with a backslash, and backslashes are doubled only where
// they precede a quote or the closing quote.
std::string QuoteWindowsArg(std::string_view arg);

// Joins `argv` into one command line, each element quoted by QuoteWindowsArg
// and separated by single spaces. argv[0] is the program; a program path
// cannot hold a double quote on Windows, so the rules above read it back
// unchanged as well.
std::string BuildWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_WIN_CMDLINE_H_
