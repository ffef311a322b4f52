#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "logger/escape.h"
#include "logger/logger_internal.h"
#include "platform/local_time.h"
#include "platform/module_symbols.h"

namespace kavo::logger {
namespace internal {
namespace {

constexpr std::string_view kErrorLevel = "error";

// Deep enough for any sane call chain; bounds the work of one record.
constexpr std::size_t kMaxFrames = 256;

std::int64_t ToUnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

// The monotonic reading the "m=" part of the time field counts from. The
// first call fixes it; the initialiser below makes that happen while the
// process starts, before main.
std::chrono::steady_clock::time_point ProcessStart() {
  static const std::chrono::steady_clock::time_point start =
      std::chrono::steady_clock::now();
  return start;
}
[[maybe_unused]] const std::chrono::steady_clock::time_point
    kProcessStartFixed = ProcessStart();

void AppendOffset(std::string& out, long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long abs_offset = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[16];
  int n = std::snprintf(buf, sizeof(buf), "%c%02ld%02ld", sign,
                        abs_offset / 3600, abs_offset % 3600 / 60);
  out.append(buf, static_cast<std::size_t>(n));
}

// Reports a failed write of a record the only place left: standard error.
void ReportWriteError(int err) {
  std::string line = TimeField();
  line.append(" write error: ");
  line.append(std::generic_category().message(err));
  line.push_back('\n');
  (void)WriteWhole(STDERR_FILENO, line);
}

Logger* NewStderrLogger() {
  // Loggers handed out are never destroyed, so every pointer to one stays
  // valid for the life of the process, including in static destructors.
  return new JsonLogger(STDERR_FILENO,
                        [] { return std::chrono::system_clock::now(); });
}

std::atomic<Logger*> default_logger{nullptr};

}  // namespace

std::string JsonString(std::string_view text) {
  // `replace` turns invalid UTF-8 into U+FFFD instead of throwing; with
  // ensure_ascii off, valid non-ASCII text is kept byte for byte.
  std::string json =
      nlohmann::json(std::string(text))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump escapes U+0000 to U+001F only; DEL and the C1 characters are
  // control characters too. The dump is valid UTF-8 and holds them only
  // inside the string, so escaping them there keeps it one valid literal.
  if (json.find_first_of("\x7f\xc2") == std::string::npos) return json;
  std::string out;
  out.reserve(json.size());
  AppendEscaped(out, json, EscapeStyle::kJson);
  return out;
}

std::string FormatTs(std::int64_t unix_nanos) {
  // The nanoseconds are exact in a long double where it is wider than a
  // double, so the quotient is the double nearest the record's time; a plain
  // double division would already round the dividend (x.25 s would read
  // back as x.2499998).
  const double seconds =
      static_cast<double>(static_cast<long double>(unix_nanos) / 1e9L);
  // chars_format::fixed without a precision gives the shortest digits that
  // round-trip, and never an exponent (the general form would write whole
  // seconds such as 1700000000 as "1.7e+09").
  char buf[400];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof(buf), seconds, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatCaller(std::string_view file, std::uint_least32_t line) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string_view trimmed = file;
  std::size_t last = std::string_view::npos;
  for (std::size_t i = file.size(); i > 0; --i) {
    if (is_sep(file[i - 1])) {
      last = i - 1;
      break;
    }
  }
  if (last != std::string_view::npos) {
    for (std::size_t i = last; i > 0; --i) {
      if (is_sep(file[i - 1])) {
        trimmed = file.substr(i);
        break;
      }
    }
  }
  std::string out(trimmed);
  // The record shows '/' whatever separator the compiler recorded.
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  out.push_back(':');
  out.append(std::to_string(line));
  return out;
}

std::string FormatTimeField(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds since_start) {
  const std::int64_t nanos = ToUnixNanos(now);
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const platform::LocalTime local =
      platform::ToLocalTime(static_cast<std::time_t>(seconds));

  char buf[64];
  std::size_t n =
      std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local.fields);
  std::string out(buf, n);
  if (fraction != 0) {
    int len = std::snprintf(buf, sizeof(buf), ".%09lld",
                            static_cast<long long>(fraction));
    std::string_view digits(buf, static_cast<std::size_t>(len));
    while (digits.back() == '0') digits.remove_suffix(1);
    out.append(digits);
  }
  out.push_back(' ');
  AppendOffset(out, local.utc_offset_seconds);
  out.push_back(' ');
  if (!local.zone.empty()) {
    out.append(local.zone);
  } else {
    // A zone without an abbreviation is named by its offset.
    AppendOffset(out, local.utc_offset_seconds);
  }

  long long mono = since_start.count();
  const char sign = mono < 0 ? '-' : '+';
  if (mono < 0) mono = -mono;
  int len = std::snprintf(buf, sizeof(buf), " m=%c%lld.%09lld", sign,
                          mono / 1'000'000'000, mono % 1'000'000'000);
  out.append(buf, static_cast<std::size_t>(len));
  return out;
}

std::string FormatStack(const std::vector<Frame>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (i > 0) out.push_back('\n');
    out.append(f.function.empty() ? "??" : f.function);
    out.append("\n\t");
    out.append(f.file.empty() ? "??" : f.file);
    out.push_back(':');
    out.append(std::to_string(f.line));
  }
  return out;
}

// On Linux, names and lines come from the program's debug information
// through libbacktrace. Boost keeps one libbacktrace state per thread, so
// the first record of each thread pays for reading that information (a
// fraction of a second) and keeps it; error records are rare enough for that
// to be the right trade against a process-wide cache.
//
// On Windows nothing in the process reads the DWARF that mingw-w64 emits;
// names come from the image's COFF symbol table, which the first record
// reads once for the process (platform/module_symbols.h), and frames have no
// file or line.
[[gnu::noinline]] std::vector<Frame> CaptureStack(std::size_t skip) {
  // How many frames the capture keeps of its own depends on the system's
  // capture call and on what the compiler inlined (on Windows the capture
  // starts inside Boost). The caller's frame is the one that returns to
  // where this call returns, so the trace is cut there; the count below,
  // right for Linux, is only the fallback.
  const void* const return_address = __builtin_return_address(0);
  constexpr std::size_t kOwnFramesMargin = 8;
  boost::stacktrace::stacktrace trace(0, kMaxFrames + kOwnFramesMargin);
  std::size_t first = skip + 1;
  for (std::size_t i = 0; i < trace.size() && i < kOwnFramesMargin; ++i) {
    if (trace[i].address() == return_address) {
      first = i + skip;
      break;
    }
  }
  std::vector<Frame> frames;
  for (std::size_t i = first; i < trace.size() && frames.size() < kMaxFrames;
       ++i) {
    const boost::stacktrace::frame& raw = trace[i];
    if (raw.empty()) continue;
    // Captured addresses are return addresses, which may already belong to
    // the next source line (or, after a call that does not return, to the
    // next function); one byte back is inside the call instruction.
    const void* call_site =
        static_cast<const char*>(static_cast<const void*>(raw.address())) - 1;
#ifdef _WIN32
    frames.push_back(Frame{platform::ModuleFunctionName(call_site), "", 0});
#else
    boost::stacktrace::frame call(call_site);
    frames.push_back(
        Frame{call.name(), call.source_file(), call.source_line()});
#endif
  }
  return frames;
}

std::string RenderRecord(const Record& record) {
  std::string out = "{\"level\":";
  out.append(JsonString(record.level));
  out.append(",\"ts\":");
  out.append(FormatTs(record.unix_nanos));
  out.append(",\"caller\":");
  out.append(JsonString(record.caller));
  out.append(",\"msg\":");
  out.append(JsonString(record.msg));
  for (const Field& field : record.fields) {
    out.push_back(',');
    out.append(JsonString(field.key));
    out.push_back(':');
    out.append(JsonString(field.value));
  }
  if (record.stacktrace.has_value()) {
    out.append(",\"stacktrace\":");
    out.append(JsonString(*record.stacktrace));
  }
  out.append("}\n");
  return out;
}

bool Sampler::Allow(std::string_view level, std::string_view msg,
                    std::int64_t unix_nanos) {
  std::string key;
  key.reserve(level.size() + 1 + msg.size());
  key.append(level);
  key.push_back('\0');
  key.append(msg);

  std::uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counters_.find(key);
    if (it == counters_.end()) {
      if (counters_.size() >= prune_at_) {
        std::erase_if(counters_, [unix_nanos](const auto& entry) {
          return entry.second.reset_at <= unix_nanos;
        });
        // Doubling the bound when most windows are still open keeps the
        // cost of pruning constant per record.
        prune_at_ = std::max(kMinPruneAt, 2 * counters_.size());
      }
      it = counters_.emplace(std::move(key), Counter{}).first;
    }
    Counter& counter = it->second;
    if (unix_nanos >= counter.reset_at) {
      counter.reset_at = unix_nanos + kTickNanos;
      counter.count = 1;
    } else {
      ++counter.count;
    }
    n = counter.count;
  }
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

JsonLogger::JsonLogger(int fd, Clock clock)
    : fd_(fd), clock_(std::move(clock)) {}

[[gnu::noinline]] void JsonLogger::Error(std::string_view msg,
                                         std::initializer_list<Field> fields,
                                         std::source_location where) {
  const std::int64_t nanos = ToUnixNanos(clock_());
  // Dropped records cost no stack capture.
  if (!sampler_.Allow(kErrorLevel, msg, nanos)) return;
  // Skipping this function makes the first frame the caller of Error.
  const std::string stack = FormatStack(CaptureStack(1));
  const std::string caller = FormatCaller(where.file_name(), where.line());
  const std::string line = RenderRecord(Record{
      .level = kErrorLevel,
      .unix_nanos = nanos,
      .caller = caller,
      .msg = msg,
      .fields = fields,
      .stacktrace = stack,
  });
  if (int err = WriteWhole(fd_, line); err != 0) ReportWriteError(err);
}

void JsonLogger::Sync() {
  // Records are written synchronously; nothing is held back.
}

}  // namespace internal

absl::StatusOr<Logger*> Setup() {
  Logger* logger = internal::NewStderrLogger();
  internal::default_logger.store(logger, std::memory_order_release);
  return logger;
}

Logger* Default() {
  if (Logger* logger = internal::default_logger.load(std::memory_order_acquire))
    return logger;
  // Before Setup, a logger of the same configuration: a record written that
  // early is still written rather than crashing the caller.
  static Logger* const fallback = internal::NewStderrLogger();
  return fallback;
}

std::string TimeField() {
  return internal::FormatTimeField(
      std::chrono::system_clock::now(),
      std::chrono::steady_clock::now() - internal::ProcessStart());
}

}  // namespace kavo::logger
