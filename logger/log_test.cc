#include "logger/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/scoped_tz_for_test.h"
#include "logger/stderr_capture_for_test.h"

namespace kavo::log {
namespace {

using ::kavo::logger::StderrCapture;

// "YYYY/MM/DD HH:MM:SS " as a regular expression.
constexpr char kPrefix[] =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The same for death tests, whose expressions on Windows are GoogleTest's
// own, without brackets or counts.
#ifdef _WIN32
constexpr char kDeathPrefix[] =
    "\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
#else
constexpr char kDeathPrefix[] =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
#endif

using ::kavo::logger::ScopedTz;

std::string Captured(void (*write)()) {
  StderrCapture capture;
  write();
  return capture.Finish();
}

// `out` is exactly one plain log line: date, time, then `written`.
void ExpectLine(const std::string& out, const std::string& written) {
  static const std::regex kPrefixRe(kPrefix, std::regex::extended);
  ASSERT_GE(out.size(), 20u) << out;
  EXPECT_TRUE(std::regex_match(out.substr(0, 20), kPrefixRe)) << out;
  EXPECT_EQ(out.substr(20), written);
}

TEST(PlainLogTest, LineShapeAndSingleLineBreak) {
  struct Case {
    const char* message;
    const char* written;  // what follows the date and time
  };
  constexpr Case kCases[] = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},  // a break already there is not doubled
      {"", "\n"},              // an empty message is an empty line
      {"\n", "\n"},
      // Text without control characters is written as it is, backslashes,
      // quotes and non-ASCII included.
      {"C:\\dir\\n \"q\"", "C:\\dir\\n \"q\"\n"},
      // Every other control character becomes an escape, so no text can
      // start a line of its own or drive a terminal.
      {"a\nb", "a\\nb\n"},
      {"two\n\n", "two\\n\n"},  // only the final break stays
      {"cr\r\nlf", "cr\\r\\nlf\n"},
      {"tab\tand", "tab\\tand\n"},
      {"\x1b[2Jclear\x07\x7f", "\\x1b[2Jclear\\x07\\x7f\n"},
      {"nel\xc2\x85"
       "csi\xc2\x9b",
       "nel\\u0085csi\\u009b\n"},
      {"h\xc3\xa9llo \xe6\x97\xa5", "h\xc3\xa9llo \xe6\x97\xa5\n"},
      // U+00A0 and invalid UTF-8 are not control characters.
      {"nbsp\xc2\xa0 bad\xc2\xff", "nbsp\xc2\xa0 bad\xc2\xff\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "message: \"" << c.message << "\"");
    StderrCapture capture;
    Line(c.message);
    ExpectLine(capture.Finish(), c.written);
  }
}

TEST(PlainLogTest, ThreeCallKinds) {
  struct Case {
    const char* name;
    void (*write)();
    const char* message;
  };
  const Case kCases[] = {
      {"Printf", [] { Printf("Env %s needs %d", "PORT", 2); },
       "Env PORT needs 2"},
      {"Printf no args", [] { Printf("100%% done"); }, "100% done"},
      {"Println", [] { Println("a", 1, "b", 2.5); }, "a 1 b 2.5"},
      {"Println one", [] { Println("alone"); }, "alone"},
      {"Print", [] { Print(42); }, "42"},
      {"Print text", [] { Print("x y\n"); }, "x y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectLine(Captured(c.write), std::string(c.message) + "\n");
  }
}

TEST(PlainLogTest, DateAndTimeAreLocalWithTzHonoured) {
  struct Case {
    const char* tz;
    long east_of_utc;  // seconds
  };
  constexpr Case kCases[] = {
      {"UTC0", 0},
      {"XYZ-9", 9 * 3600},
      {"XYZ3:30", -(3 * 3600 + 30 * 60)},
  // Windows' C library takes zone names of letters only.
#ifndef _WIN32
      {"<-0330>3:30", -(3 * 3600 + 30 * 60)},
#endif
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    // Format the expected prefix from the clock before and after, so a
    // second boundary crossed in between cannot fail the test.
    auto expected = [&](std::time_t t) {
      t += c.east_of_utc;
      std::tm utc{};
#ifdef _WIN32
      gmtime_s(&utc, &t);
#else
      gmtime_r(&t, &utc);
#endif
      char buf[32];
      return std::string(
          buf, std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &utc));
    };
    std::time_t before = std::time(nullptr);
    std::string out = Captured([] { Line("zoned"); });
    std::time_t after = std::time(nullptr);
    EXPECT_THAT(out, testing::AnyOf(expected(before) + "zoned\n",
                                    expected(after) + "zoned\n"));
  }
}

// Long lines from several threads, on a pipe that a reader drains: writes
// larger than the pipe's atomic size are split by the kernel, so lines stay
// whole only if the log keeps other writers out until a line is complete.
TEST(PlainLogTest, ConcurrentLongLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 20;
  constexpr size_t kLineLength = 150000;

  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 65536, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) {
      received.append(buf, static_cast<size_t>(n));
    }
  });
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        const std::string message(kLineLength, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesPerThread; ++i) Line(message);
      });
    }
    for (std::thread& w : writers) w.join();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> lines_per_thread(kThreads);
  size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(received.data() + start, end - start);
    ASSERT_EQ(line.size(), 20 + kLineLength) << "line " << lines;
    const char c = line[20];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads);
    ASSERT_EQ(line.find_first_not_of(c, 20), std::string_view::npos)
        << "line " << lines << " mixes writers";
    ++lines_per_thread[c - 'a'];
    ++lines;
    start = end + 1;
  }
  EXPECT_THAT(lines_per_thread, testing::Each(kLinesPerThread));
}

void MarkAtExit() {
  constexpr char kMarker[] = "atexit handler ran\n";
  (void)!::write(STDERR_FILENO, kMarker, sizeof(kMarker) - 1);
}

// The whole of standard error must be the one line: the anchored pattern
// also fails if anything registered for a normal exit wrote its marker.
TEST(PlainLogDeathTest, FatalFormsWriteTheirLineAndExitOneAtOnce) {
  const std::string prefix = std::string("^") + kDeathPrefix;
  EXPECT_EXIT(
      {
        std::atexit(MarkAtExit);
        Fatalf("Env %s needs to be specified", "PORT");
      },
      testing::ExitedWithCode(1), prefix + "Env PORT needs to be specified\n$");
  EXPECT_EXIT(
      {
        std::atexit(MarkAtExit);
        Fatalln("Cannot", "create", 2, "db");
      },
      testing::ExitedWithCode(1), prefix + "Cannot create 2 db\n$");
  EXPECT_EXIT(
      {
        std::atexit(MarkAtExit);
        Fatal("Cannot create logger");
      },
      testing::ExitedWithCode(1), prefix + "Cannot create logger\n$");
  EXPECT_EXIT(
      {
        std::atexit(MarkAtExit);
        FatalLine("ends with a break\n");
      },
      testing::ExitedWithCode(1), prefix + "ends with a break\n$");
}

// The control case for the test above: a normal exit does run the handler,
// so its absence there means something.
TEST(PlainLogDeathTest, NormalExitRunsAtExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit(MarkAtExit);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^atexit handler ran\n$");
}

}  // namespace
}  // namespace kavo::log
