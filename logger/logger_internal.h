// The structured logger's parts, exposed so that tests can drive them with
// fixed times and a file descriptor of their own. Not for use outside the
// logger package and its tests.
#ifndef KAVO_LOGGER_LOGGER_INTERNAL_H_
#define KAVO_LOGGER_LOGGER_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
#include "logger/write.h"

namespace kavo::logger::internal {

// `text` as a JSON string literal, quotes included. Quotes, backslashes and
// control characters (U+0000 to U+001F, DEL and U+0080 to U+009F) are
// escaped; other characters are kept as they are, and bytes that are not
// valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// Seconds since the Unix epoch as a plain decimal number: the shortest text
// that reads back as the same double, never in exponent notation
// ("1700000000", "1700000000.123456789").
std::string FormatTs(std::int64_t unix_nanos);

// "dir/file.cc:line": the last directory of `file`, its name and `line`.
// A path with fewer than two directory separators is kept whole.
std::string FormatCaller(std::string_view file, std::uint_least32_t line);

// The "time" field text for wall time `now` in the C library's local zone
// (TZ honoured) and `since_start` on the monotonic clock:
// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000000". Trailing zeros of
// the fraction are dropped, and so is the point when the fraction is zero.
std::string FormatTimeField(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds since_start);

// One stack frame as it appears in a record's "stacktrace".
struct Frame {
  std::string function;
  std::string file;
  std::size_t line = 0;
};

// Frames joined as "function\n\tfile:line", one frame after another with "\n"
// between them. A frame without a name shows "??"; without a file, "??:0".
std::string FormatStack(const std::vector<Frame>& frames);

// The call stack of the calling thread, innermost first. `skip` frames are
// left out at the inner end, not counting CaptureStack itself.
std::vector<Frame> CaptureStack(std::size_t skip);

// The parts of one record.
struct Record {
  std::string_view level;
  std::int64_t unix_nanos = 0;
  std::string_view caller;
  std::string_view msg;
  std::initializer_list<Field> fields;
  std::optional<std::string_view> stacktrace;  // present at error level
};

// One record as its JSON line: keys "level", "ts", "caller", "msg", the
// fields in their order, then "stacktrace" when present; no spaces; ends
// with "\n".
std::string RenderRecord(const Record& record);

// Decides which records are written. Within a one-second window that opens
// at the first record of a level and message, the first 100 records of that
// level and message pass, then every 100th (the 200th, 300th, ...).
//
// Safe for concurrent use.
class Sampler {
 public:
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;
  static constexpr std::int64_t kTickNanos = 1'000'000'000;

  // Counts a record of `level` and `msg` at `unix_nanos` and returns whether
  // it is to be written.
  bool Allow(std::string_view level, std::string_view msg,
             std::int64_t unix_nanos);

 private:
  struct Counter {
    std::int64_t reset_at = 0;  // the window ends at this time
    std::uint64_t count = 0;    // records seen in the window
  };

  // Counters whose window has ended are dropped when the table reaches
  // prune_at_ entries, so a stream of distinct messages cannot grow it
  // without bound.
  static constexpr std::size_t kMinPruneAt = 4096;

  // std::mutex rather than absl::Mutex: the system's abseil is built without
  // the thread sanitizer's annotations, so races under it would go unseen.
  std::mutex mu_;
  std::unordered_map<std::string, Counter> counters_;  // guarded by mu_
  std::size_t prune_at_ = kMinPruneAt;                 // guarded by mu_
};

// The structured logger over a file descriptor it does not own, with the
// clock it stamps and samples records by.
//
// Safe for concurrent use.
class JsonLogger final : public Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  JsonLogger(int fd, Clock clock);
  JsonLogger(const JsonLogger&) = delete;
  JsonLogger& operator=(const JsonLogger&) = delete;

  void Error(
      std::string_view msg, std::initializer_list<Field> fields,
      std::source_location where = std::source_location::current()) override;
  void Sync() override;

 private:
  const int fd_;
  const Clock clock_;
  Sampler sampler_;
};

}  // namespace kavo::logger::internal

#endif  // KAVO_LOGGER_LOGGER_INTERNAL_H_
