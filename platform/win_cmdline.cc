#include "platform/win_cmdline.h"

namespace kavo::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() &&
      arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes and the quote read back as n backslashes and a
      // literal quote.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      // Backslashes not followed by a quote are taken literally.
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote follows: 2n backslashes read back as n.
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line += QuoteWindowsArg(arg);
  }
  return line;
}

}  // namespace kavo::platform
