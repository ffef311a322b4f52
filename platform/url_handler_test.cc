// The address rule of the URL handler's start, on every system: only an
// absolute https:// address reaches the handler, whatever the elevation.
#include "platform/url_handler.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavo::platform {
namespace {

using ::testing::HasSubstr;

TEST(IsHttpsUrlTest, AcceptsOnlyAbsoluteHttpsAddresses) {
  struct Case {
    const char* url;
    bool accepted;
  } const cases[] = {
      {"https://www.kavo.example/", true},
      {"https://www.kavo.example", true},
      {"https://www.kavo.example:8443/a/b?c=d&e=%20#top", true},
      {"https://x/", true},
      {"https://a-b.c9.example?q", true},
      {"https://a.example#frag", true},
      // What the handler would look up as a file, or hand to another
      // protocol's handler.
      {"www.kavo.example", false},
      {"", false},
      {"http://www.kavo.example/", false},
      {"HTTPS://www.kavo.example/", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"https:www.kavo.example", false},
      {"https:/www.kavo.example", false},
      {"https:\\\\www.kavo.example", false},
      {" https://www.kavo.example/", false},
      {"C:\\Windows\\notepad.exe", false},
      {"\\\\server\\share\\x.exe", false},
      // A host that is not a plain host name.
      {"https://", false},
      {"https:///path", false},
      {"https://-lead.example/", false},
      {"https://.example/", false},
      {"https://user@www.kavo.example/", false},
      {"https://www.kavo.example@evil.example/", false},
      {"https://[::1]/", false},
      {"https://ho st/", false},
      {"https://h\\x/", false},
      {"https://h%41/", false},
      {"https://www.kavo.example:/", false},
      {"https://www.kavo.example:123456/", false},
      {"https://www.kavo.example:44a/", false},
      // A path that would break out of its argument or is not a URL.
      {"https://www.kavo.example/a b", false},
      {"https://www.kavo.example/\"", false},
      {"https://www.kavo.example/a\\b", false},
      {"https://www.kavo.example/<x>", false},
      {"https://www.kavo.example/a|b", false},
      {"https://www.kavo.example/a^b", false},
      {"https://www.kavo.example/\t", false},
      {"https://www.kavo.example/\n", false},
      {"https://www.kavo.example/\x7f", false},
      {"https://www.kavo.example/\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsHttpsUrl(c.url), c.accepted);
  }
  // A NUL inside ends nothing: the whole text is judged.
  EXPECT_FALSE(IsHttpsUrl(std::string_view("https://x/\0a", 12)));
}

// A handler that cannot exist, so that a start that got past the address
// check shows as kFailed; the address check alone gives kNotHttps.
#ifdef _WIN32
constexpr char kMissingHandler[] = "C:\\kavo-no-such-dir\\rundll32.exe";
#else
constexpr char kMissingHandler[] = "/kavo-no-such-dir/rundll32";
#endif

TEST(StartUrlHandlerTest, RefusesEveryOtherAddressBeforeAnythingElse) {
  for (bool elevated : {false, true}) {
    for (const char* url :
         {"www.kavo.example", "http://www.kavo.example/", "calc.exe", ""}) {
      SCOPED_TRACE(std::string(url) + (elevated ? " elevated" : ""));
      int asked = 0;
      UrlHandlerResult result = StartUrlHandler(
          url, {.elevated = elevated,
                .desktop_user =
                    [&] {
                      ++asked;
                      return UserTokenResult{nullptr, "none in this test"};
                    },
                .handler_for_test = kMissingHandler});
      EXPECT_EQ(result.code, UrlHandlerResult::Code::kNotHttps);
      EXPECT_EQ(result.process, nullptr);
      EXPECT_FALSE(result.as_desktop_user);
      EXPECT_EQ(result.error,
                std::string("not an absolute https:// address: ") + url);
      EXPECT_EQ(asked, 0) << "no token is fetched for a refused address";
    }
  }
  // The same handler with an https:// address is tried, and fails.
  UrlHandlerResult tried =
      StartUrlHandler("https://www.kavo.example/",
                      {.elevated = false, .handler_for_test = kMissingHandler});
  EXPECT_EQ(tried.code, UrlHandlerResult::Code::kFailed);
  EXPECT_THAT(tried.error, HasSubstr(kMissingHandler));
}

}  // namespace
}  // namespace kavo::platform
