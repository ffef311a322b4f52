#include "platform/win_cmdline.h"

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavo::platform {
namespace {

// Splits a command line as the Microsoft C runtime and CommandLineToArgvW
// split the arguments after the program name: outside quotes blanks separate
// arguments; 2n backslashes before a quote give n backslashes and the quote
// opens or closes quoting; 2n+1 give n backslashes and a literal quote;
// other backslashes are literal.
std::vector<std::string> ParseWindowsArgs(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) args.push_back(current);
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else {
      current.push_back(c);
    }
    ++i;
  }
  if (in_arg) args.push_back(current);
  return args;
}

TEST(QuoteWindowsArgTest, Cases) {
  const struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--windows-driver", "--windows-driver"},
      {R"(C:\Program Files\Kavo\conf.ovpn)",
       R"("C:\Program Files\Kavo\conf.ovpn")"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // no quoting, so no doubling
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(")", R"("\"")"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"https://example.test/a?b=c&d=e f",
       "\"https://example.test/a?b=c&d=e f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted);
    EXPECT_THAT(ParseWindowsArgs(QuoteWindowsArg(c.arg)),
                testing::ElementsAre(c.arg));
  }
}

TEST(BuildWindowsCommandLineTest, JoinsQuotedArguments) {
  EXPECT_EQ(BuildWindowsCommandLine({R"(C:\Program Files\Kavo\tunnel.exe)",
                                     "--config", R"(C:\conf dir\conf.ovpn)",
                                     "--verb", "2", ""}),
            R"("C:\Program Files\Kavo\tunnel.exe" --config )"
            R"("C:\conf dir\conf.ovpn" --verb 2 "")");
  EXPECT_EQ(BuildWindowsCommandLine({"rundll32"}), "rundll32");
  EXPECT_EQ(BuildWindowsCommandLine({}), "");
}

// Arguments made of the characters that matter to the parser come back
// unchanged, whatever their mix.
TEST(BuildWindowsCommandLineTest, RoundTripsRandomArguments) {
  std::mt19937 random(12345);
  const std::string alphabet = "ab \t\\\"";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(1 + random() % 4);
    for (std::string& arg : args) {
      const size_t length = random() % 8;
      for (size_t i = 0; i < length; ++i) {
        arg.push_back(alphabet[random() % alphabet.size()]);
      }
    }
    const std::string line = BuildWindowsCommandLine(args);
    ASSERT_EQ(ParseWindowsArgs(line), args) << "line: [" << line << "]";
  }
}

}  // namespace
}  // namespace kavo::platform
