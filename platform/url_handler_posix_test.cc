// POSIX: the URL handler is a test stand-in found through PATH; a root
// service has no desktop user, so elevation changes nothing here.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/test_temp_dir.h"
#include "platform/url_handler.h"

namespace kavo::platform {
namespace {

using namespace std::chrono_literals;

// A stand-in "rundll32" that appends its arguments, one a line, and "---"
// to rundll32-args beside it.
std::string WriteRecordingHandler(const TestTempDir& dir) {
  // The quoted "$@" keeps each argument whole, and >> adds to the record, so repeated runs pile up
  // in one file that does not exist until the first run. owner_all includes the execute permission
  // that starting the script needs.
  return dir.WriteFile("rundll32",
                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                       "done >> '" +
                           dir.Path("rundll32-args") + "'\necho --- >> '" +
                           dir.Path("rundll32-args") + "'\n",
                       std::filesystem::perms::owner_all);
}

// Both rounds share one directory and so one record file.
TEST(UrlHandlerPosixTest, StartsTheHandlerOnTheAddressWhateverTheElevation) {
  TestTempDir dir;
  const std::string handler = WriteRecordingHandler(dir);
  std::string expected;
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    int asked = 0;
    UrlHandlerResult result = StartUrlHandler(
        "https://www.kavo.example/",
        {.elevated = elevated,
         .desktop_user =
             [&] {
               // Counts calls to the token source; the POSIX start does not read desktop_user, so
               // the count stays 0 even when elevated.
               ++asked;
               return UserTokenResult{nullptr, "none in this test"};
             },
         .handler_for_test = handler});
    ASSERT_EQ(result.code, UrlHandlerResult::Code::kStarted) << result.error;
    ASSERT_NE(result.process, nullptr);
    EXPECT_FALSE(result.as_desktop_user);
    EXPECT_EQ(asked, 0);
    // The script must have ended before its record is read, or the text could be incomplete.
    ASSERT_TRUE(result.process->WaitFor(10s).has_value());
    // Grows with the record: three lines after the first round, six after the second.
    expected += "url.dll,FileProtocolHandler\nhttps://www.kavo.example/\n---\n";
    EXPECT_EQ(ReadTestFile(dir.Path("rundll32-args")), expected);
  }
}

TEST(UrlHandlerPosixTest, ARefusedAddressStartsNoHandler) {
  TestTempDir dir;
  const std::string handler = WriteRecordingHandler(dir);
  UrlHandlerResult result =
      StartUrlHandler("www.kavo.example", {.handler_for_test = handler});
  EXPECT_EQ(result.code, UrlHandlerResult::Code::kNotHttps);
  // A run would have created the record, so its absence shows that the script did not run.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("rundll32-args")));
}

// With handler_for_test left empty, StartUrlHandler takes the bare name "rundll32" from
// FindUrlHandler.
TEST(UrlHandlerPosixTest, TheDefaultHandlerIsFoundThroughPath) {
  TestTempDir dir;
  WriteRecordingHandler(dir);
  const char* inherited = ::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string saved = inherited ? inherited : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  // PATH is restored before the first ASSERT, since a failing one leaves the test at once.
  UrlHandlerResult result = StartUrlHandler("https://x/", {});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(result.code, UrlHandlerResult::Code::kStarted) << result.error;
  ASSERT_TRUE(result.process->WaitFor(10s).has_value());
  EXPECT_EQ(ReadTestFile(dir.Path("rundll32-args")),
            "url.dll,FileProtocolHandler\nhttps://x/\n---\n");
}

}  // namespace
}  // namespace kavo::platform
