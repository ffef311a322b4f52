#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logger/logger_internal.h"
#include "logger/scoped_tz_for_test.h"
#include "logger/stderr_capture_for_test.h"
#include "platform/elevation.h"

namespace kavo::logger::internal {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

system_clock::time_point At(std::int64_t unix_nanos) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(
          nanoseconds(unix_nanos)));
}

using ::kavo::logger::ScopedTz;

// The records in `text`, one per line, parsed with their keys in order.
std::vector<nlohmann::ordered_json> ParseLines(const std::string& text) {
  std::vector<nlohmann::ordered_json> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "record without a line break";
    if (end == std::string::npos) break;
    records.push_back(
        nlohmann::ordered_json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

std::vector<std::string> Keys(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

TEST(RenderRecordTest, KeysInOrderNoSpacesOneLine) {
  EXPECT_EQ(RenderRecord(Record{
                .level = "error",
                .unix_nanos = 1'700'000'000'250'000'000,
                .caller = "svc/connect.cc:42",
                .msg = "Cannot start gRPC server on port 8080",
                .fields = {{"time", "t"}, {"error", "in use"}},
                .stacktrace = "main\n\t/src/main.cc:3",
            }),
            "{\"level\":\"error\",\"ts\":1700000000.25,"
            "\"caller\":\"svc/connect.cc:42\","
            "\"msg\":\"Cannot start gRPC server on port 8080\","
            "\"time\":\"t\",\"error\":\"in use\","
            "\"stacktrace\":\"main\\n\\t/src/main.cc:3\"}\n");

  // Below the error level there is no stack trace; fields may be absent.
  EXPECT_EQ(RenderRecord(Record{.level = "info",
                                .unix_nanos = 1'000'000'000,
                                .caller = "a/b.cc:1",
                                .msg = "m",
                                .fields = {},
                                .stacktrace = std::nullopt}),
            "{\"level\":\"info\",\"ts\":1,\"caller\":\"a/b.cc:1\","
            "\"msg\":\"m\"}\n");
}

TEST(JsonStringTest, Escaping) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view json;
  };
  const Case kCases[] = {
      {"empty", "", R"("")"},
      {"quotes", R"(say "hi")", R"("say \"hi\"")"},
      {"backslashes", R"(C:\path\n)", R"("C:\\path\\n")"},
      {"line breaks and tabs", "a\nb\r\tc", R"("a\nb\r\tc")"},
      {"other control characters", std::string_view("\x01\x1f\0x", 4),
       R"("\u0001\u001f\u0000x")"},
      {"backspace and form feed", "\b\f", R"("\b\f")"},
      // DEL and the C1 characters are control characters as well.
      {"DEL and C1",
       "d\x7f"
       "e\xc2\x85"
       "f\xc2\x9b",
       R"("d\u007fe\u0085f\u009b")"},
      {"U+00A0 is not one", "\xc2\xa0", "\"\xc2\xa0\""},
      {"no HTML escaping", "</a>&'", R"("</a>&'")"},
      {"non-ASCII kept as is", "h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"truncated sequence at the end", "ok\xc3", "\"ok\xef\xbf\xbd\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string json = JsonString(c.text);
    EXPECT_EQ(json, c.json);
    // Whatever the input, the output is one valid JSON string on one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(json.find('\x7f'), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(json).is_string());
  }
}

// Escaping applies to every text of a record, keys included; a parser gets
// back exactly what was logged.
TEST(RenderRecordTest, EveryTextRoundTrips) {
  const std::string nasty = "q\"b\\c\n\x02 \xc3\xa9\x7f\xc2\x85";
  std::string line = RenderRecord(Record{.level = "error",
                                         .unix_nanos = 0,
                                         .caller = nasty,
                                         .msg = nasty,
                                         .fields = {{nasty, nasty}},
                                         .stacktrace = nasty});
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
  EXPECT_THAT(Keys(record),
              ElementsAre("level", "ts", "caller", "msg", nasty, "stacktrace"));
  EXPECT_EQ(record["caller"], nasty);
  EXPECT_EQ(record["msg"], nasty);
  EXPECT_EQ(record[nasty], nasty);
  EXPECT_EQ(record["stacktrace"], nasty);
}

TEST(FormatTsTest, ShortestRoundTripPlainDecimal) {
  struct Case {
    std::int64_t unix_nanos;
    const char* text;
  };
  constexpr Case kCases[] = {
      {0, "0"},
      {1, "0.000000001"},  // no exponent even for tiny values
      {100, "0.0000001"},
      {1'500'000'000, "1.5"},
      {1'700'000'000'000'000'000, "1700000000"},  // whole seconds: no point
      {1'700'000'000'500'000'000, "1700000000.5"},
      // Not a double as nanoseconds: rounding them first would give
      // 1700000000.2499998.
      {1'700'000'000'250'000'000, "1700000000.25"},
      {1'700'000'000'100'000'000, "1700000000.1"},
      // A double near 1.7e9 holds about seven decimals of the fraction.
      {1'700'000'000'123'456'789, "1700000000.1234567"},
      {1'700'000'000'000'000'001, "1700000000"},
      {1'136'214'245'999'999'999, "1136214246"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unix_nanos);
    EXPECT_EQ(FormatTs(c.unix_nanos), c.text);
  }
}

TEST(FormatTsTest, ShortestDigitsOfTheNearestDouble) {
  auto parse = [](const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  };
  std::int64_t nanos = 1'700'000'000'000'000'000;
  for (int i = 0; i < 10000; ++i) {
    nanos += 7'919'113 + i * 104'729;  // irregular steps through the digits
    const std::string text = FormatTs(nanos);
    ASSERT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
    const double value = parse(text);
    // The value is within a step of the double grid of the exact time
    // (the grid is about 2.4e-7 s here; the nanoseconds are exact).
    const std::int64_t whole = nanos / 1'000'000'000;
    const double error_nanos =
        (value - static_cast<double>(whole)) * 1e9 -
        static_cast<double>(nanos - whole * 1'000'000'000);
    ASSERT_LE(std::abs(error_nanos), 120) << text;
    // Shortest: without its last digit the text reads back as another value.
    if (text.find('.') != std::string::npos) {
      ASSERT_NE(parse(text.substr(0, text.size() - 1)), value) << text;
    }
  }
}

TEST(FormatCallerTest, LastDirectoryAndFileName) {
  struct Case {
    std::string_view file;
    std::uint_least32_t line;
    const char* caller;
  };
  constexpr Case kCases[] = {
      {"/src/kavo/logger/logger.cc", 12, "logger/logger.cc:12"},
      {"logger/logger.cc", 3, "logger/logger.cc:3"},
      {"main.cc", 7, "main.cc:7"},
      {"/main.cc", 1, "/main.cc:1"},
      {"C:\\src\\svc\\connect.cc", 9, "svc/connect.cc:9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(FormatCaller(c.file, c.line), c.caller);
  }
}

TEST(SamplerTest, FirstHundredThenEveryHundredth) {
  Sampler sampler;
  std::vector<int> written;
  for (int n = 1; n <= 450; ++n) {
    if (sampler.Allow("error", "m", 5'000'000'000)) written.push_back(n);
  }
  std::vector<int> expected;
  for (int n = 1; n <= 100; ++n) expected.push_back(n);
  expected.insert(expected.end(), {200, 300, 400});
  EXPECT_EQ(written, expected);
}

TEST(SamplerTest, CountsPerLevelAndMessage) {
  Sampler sampler;
  const std::int64_t t = 5'000'000'000;
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(sampler.Allow("error", "a", t));
  EXPECT_FALSE(sampler.Allow("error", "a", t));  // the 101st
  EXPECT_TRUE(sampler.Allow("error", "b", t));   // another message
  EXPECT_TRUE(sampler.Allow("info", "a", t));    // another level
  // A key built by joining level and message must not confuse these.
  EXPECT_TRUE(sampler.Allow("erro", "ra", t));
}

// A window opens with the first record of its key and lasts one second; the
// count starts again with the first record after it.
TEST(SamplerTest, WindowOfOneSecondFromItsFirstRecord) {
  Sampler sampler;
  const std::int64_t open = 7'500'000'000;
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(sampler.Allow("error", "m", open));
  EXPECT_FALSE(sampler.Allow("error", "m", open + 600'000'000));
  EXPECT_FALSE(sampler.Allow("error", "m", open + 999'999'999));
  // The next window, opened by this record.
  const std::int64_t next = open + 1'000'000'000;
  for (int n = 0; n < 100; ++n) {
    ASSERT_TRUE(sampler.Allow("error", "m", next + 900'000'000)) << n;
  }
  EXPECT_FALSE(sampler.Allow("error", "m", next + 900'000'000));
}

TEST(SamplerTest, ConcurrentRecordsAreCountedExactlyOnce) {
  Sampler sampler;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;  // 1000 records: 100 + the 200th..1000th
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (sampler.Allow("error", "m", 1'000'000'000)) ++written;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(written.load(), 109);
}

TEST(SamplerTest, ManyDistinctMessagesKeepTheirCounts) {
  Sampler sampler;
  // More keys than the table keeps before pruning ended windows: pruning
  // must not forget a window that is still open.
  for (int i = 0; i < 5000; ++i) {
    const std::string msg = "m" + std::to_string(i);
    for (int n = 0; n < 100; ++n) sampler.Allow("error", msg, 1'000'000'000);
  }
  EXPECT_FALSE(sampler.Allow("error", "m0", 1'000'000'000));
  EXPECT_FALSE(sampler.Allow("error", "m4999", 1'000'000'000));
  EXPECT_TRUE(sampler.Allow("error", "m0", 2'000'000'000));
}

TEST(FormatTimeFieldTest, Shape) {
  // 2006-01-02 15:04:05 UTC.
  constexpr std::int64_t kUtc = 1'136'214'245;
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* tz;
    std::int64_t unix_nanos;
    std::int64_t since_start;
    const char* text;
  };
  constexpr Case kCases[] = {
      {"UTC0", kUtc * kSecond + 999'999'999, 0,
       "2006-01-02 15:04:05.999999999 +0000 UTC m=+0.000000000"},
      {"UTC0", kUtc * kSecond, 1,
       "2006-01-02 15:04:05 +0000 UTC m=+0.000000001"},  // no point
      {"MST7", (kUtc + 7 * 3600) * kSecond + 500'000'000, 12 * kSecond + 1,
       "2006-01-02 15:04:05.5 -0700 MST m=+12.000000001"},
      {"MST7", (kUtc + 7 * 3600) * kSecond + 1'000, 3'723 * kSecond,
       "2006-01-02 15:04:05.000001 -0700 MST m=+3723.000000000"},
      {"XYZ-9", (kUtc - 9 * 3600) * kSecond + 120'000'000, 987'654'321,
       "2006-01-02 15:04:05.12 +0900 XYZ m=+0.987654321"},
      {"<+0530>-5:30", (kUtc - 5 * 3600 - 1800) * kSecond, 0,
       "2006-01-02 15:04:05 +0530 +0530 m=+0.000000000"},
      {"<-0330>3:30", (kUtc + 3 * 3600 + 1800) * kSecond + 10, 0,
       "2006-01-02 15:04:05.00000001 -0330 -0330 m=+0.000000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.unix_nanos);
    std::string text = c.text;
#ifdef _WIN32
    // Windows' C runtime takes zone names of letters only.
    if (c.tz[0] == '<') continue;
    if (platform::RunsUnderWine()) {
      // Wine's keeps two letters of the three that Windows' keeps.
      text = std::regex_replace(text, std::regex(" ([A-Z]{2})[A-Z] m="),
                                " $1 m=");
    }
#endif
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatTimeField(At(c.unix_nanos), nanoseconds(c.since_start)),
              text);
  }
}

TEST(TimeFieldTest, NowHasTheShapeAndMonotonicSecondsGrow) {
  const std::regex shape(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? "
      "[-+][0-9]{4} [^ ]+ m=\\+([0-9]+\\.[0-9]{9})",
      std::regex::extended);
  std::smatch first, second;
  const std::string a = TimeField();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string b = TimeField();
  ASSERT_TRUE(std::regex_match(a, first, shape)) << a;
  ASSERT_TRUE(std::regex_match(b, second, shape)) << b;
  EXPECT_LT(std::stod(first[2]), std::stod(second[2]));
}

TEST(FormatStackTest, FramesJoined) {
  EXPECT_EQ(
      FormatStack({{"kavo::svc::Service::Disconnect()", "/src/svc/a.cc", 12},
                   {"main", "/src/main.cc", 3}}),
      "kavo::svc::Service::Disconnect()\n\t/src/svc/a.cc:12\n"
      "main\n\t/src/main.cc:3");
  EXPECT_EQ(FormatStack({{"", "", 0}}), "??\n\t??:0");
  EXPECT_EQ(FormatStack({}), "");
}

// Where the capture is taken from: its own line is the expected first frame.
constexpr int kCaptureLine = __LINE__ + 3;
[[gnu::noinline]] std::vector<Frame> CaptureHere() {
  volatile int keep_frame = 0;  // not a tail call: work after the capture
  std::vector<Frame> frames = CaptureStack(0);
  keep_frame = 1;
  (void)keep_frame;
  return frames;
}

TEST(CaptureStackTest, StartsAtTheCallerWithNamesAndLines) {
  std::vector<Frame> frames = CaptureHere();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames[0].function, HasSubstr("CaptureHere"));
#ifdef _WIN32
  // The Windows build names frames from the image's symbol table, which
  // knows no source lines.
  EXPECT_EQ(frames[0].file, "");
  EXPECT_EQ(frames[0].line, 0u);
#else
  EXPECT_THAT(frames[0].file, testing::EndsWith("logger/logger_test.cc"));
  EXPECT_EQ(frames[0].line, static_cast<size_t>(kCaptureLine));
#endif
  EXPECT_THAT(frames[1].function,
              HasSubstr("CaptureStackTest_StartsAtTheCallerWithNamesAndLines_"
                        "Test::TestBody"));
}

class JsonLoggerTest : public testing::Test {
 protected:
  JsonLoggerTest()
      : fd_(TempFileForTest()), logger_(fd_, [this] { return now_; }) {}
  ~JsonLoggerTest() override { ::close(fd_); }

  std::string Written() { return ReadAllForTest(fd_); }

  const int fd_;
  system_clock::time_point now_ = At(1'700'000'000'250'000'000);
  JsonLogger logger_;
};

TEST_F(JsonLoggerTest, WritesOneErrorRecord) {
  const int line = __LINE__ + 1;
  logger_.Error("Cannot start gRPC server on port 1",
                {{"time", "t"}, {"error", "busy"}});
  const std::string text = Written();

  ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
  EXPECT_THAT(text, StartsWith("{\"level\":\"error\",\"ts\":1700000000.25,"));
  EXPECT_THAT(text, HasSubstr("\"caller\":\"logger/logger_test.cc:" +
                              std::to_string(line) + "\","));
}

TEST_F(JsonLoggerTest, RecordKeysAndStackTrace) {
  const int line = __LINE__ + 1;
  logger_.Error("boom", {{"time", "t"}, {"error", "e"}});
  std::vector<nlohmann::ordered_json> records = ParseLines(Written());
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::ordered_json& r = records[0];
  EXPECT_THAT(Keys(r), ElementsAre("level", "ts", "caller", "msg", "time",
                                   "error", "stacktrace"));
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["ts"].get<double>(), 1700000000.25);
  EXPECT_EQ(r["caller"], "logger/logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(r["msg"], "boom");
  EXPECT_EQ(r["time"], "t");
  EXPECT_EQ(r["error"], "e");

  const std::string stack = r["stacktrace"];
  // Every frame is "function\n\tfile:line"; frames are joined by "\n".
  static const std::regex kFrames(
      "[^\n\t]+\n\t[^\n]*:[0-9]+(\n[^\n\t]+\n\t[^\n]*:[0-9]+)*",
      std::regex::extended);
  EXPECT_TRUE(std::regex_match(stack, kFrames)) << stack;
  // The first frame is the function that called Error, at the call's line;
  // nothing of the logger itself comes before it.
  EXPECT_THAT(stack,
              StartsWith("kavo::logger::internal::(anonymous namespace)::"
                         "JsonLoggerTest_RecordKeysAndStackTrace_Test::"
                         "TestBody()\n\t"));
  const std::string first_file_line =
      stack.substr(0, stack.find('\n', stack.find('\t')));
#ifdef _WIN32
  // Names only: the Windows build's frames have no file or line.
  EXPECT_THAT(first_file_line, testing::EndsWith("TestBody()\n\t??:0"));
#else
  EXPECT_THAT(first_file_line, testing::EndsWith("logger/logger_test.cc:" +
                                                 std::to_string(line)));
#endif
  EXPECT_THAT(stack, Not(HasSubstr("CaptureStack")));
  EXPECT_THAT(stack, Not(HasSubstr("JsonLogger::Error")));
}

TEST_F(JsonLoggerTest, SamplesPerMessage) {
  for (int n = 1; n <= 250; ++n) {
    logger_.Error("repeated", {{"n", std::to_string(n)}});
    if (n % 50 == 0) logger_.Error("other", {{"n", std::to_string(n)}});
  }
  std::vector<std::string> repeated;
  int other = 0;
  for (const auto& r : ParseLines(Written())) {
    if (r["msg"] == "repeated") repeated.push_back(r["n"]);
    if (r["msg"] == "other") ++other;
  }
  ASSERT_EQ(repeated.size(), 101u);
  EXPECT_EQ(repeated[99], "100");
  EXPECT_EQ(repeated[100], "200");  // the 101st..199th are dropped
  EXPECT_EQ(other, 5);

  // One second later the window has passed: the record is written again.
  now_ += std::chrono::seconds(1);
  logger_.Error("repeated", {{"n", "next"}});
  EXPECT_EQ(ParseLines(Written()).back()["n"], "next");
}

TEST_F(JsonLoggerTest, ConcurrentRecordsStayWhole) {
  // Each new thread pays once for reading the debug information, so few.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  const std::string big(5000, 'x');  // larger than an atomic pipe write
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        logger_.Error(
            "thread " + std::to_string(t) + " record " + std::to_string(i),
            {{"big", big}});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<nlohmann::ordered_json> records = ParseLines(Written());
  ASSERT_EQ(records.size(), size_t{kThreads * kPerThread});
  for (const auto& r : records) EXPECT_EQ(r["big"], big);
}

TEST(JsonLoggerWriteErrorTest, ReportedOnStandardError) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  ::close(fds[1]);
  // Writing to the read end of a pipe fails with EBADF.
  JsonLogger logger(fds[0], [] { return system_clock::now(); });
  StderrCapture capture;
  logger.Error("lost", {});
  std::string out = capture.Finish();
  ::close(fds[0]);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("[0-9]{4}-.* m=\\+[0-9.]+ write error: .+\n",
                      std::regex::extended)))
      << out;
  EXPECT_THAT(out, Not(HasSubstr("lost")));
}

TEST(SetupTest, InstallsAStderrLoggerAsDefault) {
  ASSERT_NE(Default(), nullptr);  // usable even before Setup
  absl::StatusOr<Logger*> logger = kavo::logger::Setup();
  ASSERT_TRUE(logger.ok());
  EXPECT_EQ(Default(), *logger);

  StderrCapture capture;
  const int line = __LINE__ + 1;
  Default()->Error("Runtime Panic disconnecting from VPN",
                   {{"time", TimeField()}, {"stack", "s"}});
  Default()->Sync();
  std::vector<nlohmann::ordered_json> records = ParseLines(capture.Finish());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(Keys(records[0]), ElementsAre("level", "ts", "caller", "msg",
                                            "time", "stack", "stacktrace"));
  EXPECT_EQ(records[0]["caller"],
            "logger/logger_test.cc:" + std::to_string(line));
  // Stamped with the real clock.
  const double now =
      std::chrono::duration<double>(system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(records[0]["ts"].get<double>(), now, 60);
}

}  // namespace
}  // namespace kavo::logger::internal
