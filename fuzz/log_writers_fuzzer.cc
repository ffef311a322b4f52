// Fuzzes both logs with hostile text: control characters, NUL, invalid
// UTF-8, huge values. The input is
//   [flags][msg length, 2 bytes][msg][key length][key][value...]
// With the two top bits of flags set, the value is repeated to 128 KiB or more;
// with the low five bits set, the record also goes through the logger itself
// (with its stack trace), not only through the renderer.
//
// Properties, each of which aborts (and so makes libFuzzer keep the input)
// when it fails:
//  - nothing crashes or breaks the sanitizers' rules;
//  - neither log holds a raw control character (U+0000 to U+001F, DEL,
//    U+0080 to U+009F) other than the line break that ends each line;
//  - a structured record, rendered directly and as written by the logger, is
//    exactly one line: one JSON object followed by one line break, with no
//    other line break or carriage return in it, valid UTF-8 throughout, its
//    keys "level", "ts", "caller", "msg", the field's key, "stacktrace" in
//    that order, and its texts equal to what was logged after invalid UTF-8
//    is replaced (one U+FFFD for each maximal ill-formed subsequence);
//  - a plain line is exactly one line: the timestamp, the message, and one
//    line break (the message's own final one, or one added). The message is
//    written byte for byte except for its control characters, each of which
//    is spelled as its escape ("\n", "\r", "\t", "\xHH", "\u00HH").
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log.h"
#include "logger/logger_internal.h"

namespace {

namespace li = kavo::logger::internal;

// What fd 2 was when the fuzzer started; the plain log's output is taken
// from a file put in its place for the length of one call.
int saved_stderr = -1;
int plain_fd = -1;
int json_fd = -1;

[[noreturn]] void Fail(const char* property, std::string_view detail) {
  if (saved_stderr >= 0) ::dup2(saved_stderr, STDERR_FILENO);
  if (detail.size() > 400) detail = detail.substr(0, 400);
  std::fprintf(stderr, "log_writers: property violated: %s: %.*s\n", property,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

int NewMemFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create", name);
  return fd;
}

void Reset(int fd) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    Fail("resetting a capture file", "");
  }
}

std::string ReadAll(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_CUR);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0 && ::pread(fd, out.data(), out.size(), 0) != size) {
    Fail("reading a capture file", "");
  }
  return out;
}

// `text` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD,
// following the table of well-formed byte sequences of Unicode.
std::string ReplaceInvalidUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && j < i + len) {
      const auto c = static_cast<uint8_t>(text[j]);
      const bool ok =
          j == i + 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++j;
    }
    if (j == i + len) {
      out.append(text.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

// Collects the top-level keys of one JSON object and the text of each
// value; a nested value or a second object is a failure of the form.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> keys;
  std::vector<std::string> values;  // "" for the number
  bool form_ok = true;
  std::string error;

  bool null() override { return Bad(); }
  bool boolean(bool) override { return Bad(); }
  bool number_integer(number_integer_t) override { return Value(""); }
  bool number_unsigned(number_unsigned_t) override { return Value(""); }
  bool number_float(number_float_t, const string_t&) override {
    return Value("");
  }
  bool string(string_t& s) override { return Value(s); }
  bool binary(binary_t&) override { return Bad(); }
  bool start_object(std::size_t) override {
    if (objects_++ > 0) return Bad();
    return true;
  }
  bool key(string_t& k) override {
    keys.push_back(k);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return Bad(); }
  bool end_array() override { return Bad(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool Bad() {
    form_ok = false;
    return false;
  }
  bool Value(const std::string& v) {
    if (objects_ != 1) return Bad();
    values.push_back(v);
    return true;
  }
  int objects_ = 0;
};

struct Expected {
  std::string_view msg, key, value;
  std::string_view caller;  // empty: not checked
};

// The length of the control character at the start of `text`: 1 for
// U+0000 to U+001F and DEL, 2 for U+0080 to U+009F in UTF-8, else 0.
size_t ControlLength(std::string_view text) {
  const auto b = static_cast<uint8_t>(text[0]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && text.size() > 1 && static_cast<uint8_t>(text[1]) >= 0x80 &&
      static_cast<uint8_t>(text[1]) <= 0x9F) {
    return 2;
  }
  return 0;
}

// Fails unless `out` holds no control character but its final line break.
void CheckNoRawControl(const char* what, std::string_view out) {
  if (out.empty() || out.back() != '\n') Fail(what, out);
  const std::string_view body = out.substr(0, out.size() - 1);
  for (size_t i = 0; i < body.size(); ++i) {
    if (ControlLength(body.substr(i)) != 0) Fail(what, out);
  }
}

void CheckRecord(std::string_view line, const Expected& want) {
  CheckNoRawControl("a record holds a raw control character", line);
  if (line.empty() || line.back() != '\n' ||
      line.find('\n') != line.size() - 1 ||
      line.find('\r') != std::string_view::npos) {
    Fail("a record is not exactly one line", line);
  }
  RecordReader reader;
  const bool parsed = nlohmann::json::sax_parse(
      line.substr(0, line.size() - 1), &reader,
      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed || !reader.form_ok) {
    Fail("a record is not one valid JSON object",
         reader.error.empty() ? std::string(line) : reader.error);
  }
  const std::vector<std::string> want_keys = {
      "level",     "ts", "caller", "msg", ReplaceInvalidUtf8(want.key),
      "stacktrace"};
  if (reader.keys != want_keys || reader.values.size() != want_keys.size()) {
    Fail("a record's keys differ from the promised ones", line);
  }
  if (reader.values[0] != "error") Fail("a record's level changed", line);
  if (!want.caller.empty() && reader.values[2] != want.caller) {
    Fail("a record's caller changed", line);
  }
  if (reader.values[3] != ReplaceInvalidUtf8(want.msg)) {
    Fail("a record's msg does not round-trip", line);
  }
  if (reader.values[4] != ReplaceInvalidUtf8(want.value)) {
    Fail("a record's field value does not round-trip", line);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The escapes the plain log may write for the control character of
// `length` bytes that ends in `code`.
std::string EscapeOf(uint8_t code, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string hex = {kHex[code >> 4], kHex[code & 0xF]};
  if (length == 2) return "\\u00" + hex;
  if (code == '\n') return "\\n";
  if (code == '\r') return "\\r";
  if (code == '\t') return "\\t";
  return "\\x" + hex;
}

void CheckPlainLine(std::string_view out, std::string_view message) {
  // "YYYY/MM/DD HH:MM:SS "
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (out.size() < kShape.size()) Fail("a plain line without timestamp", out);
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !IsDigit(out[i]) : out[i] != kShape[i]) {
      Fail("a plain line without timestamp", out);
    }
  }
  CheckNoRawControl("a plain line is not one line without control characters",
                    out);
  // Walk the message and the line together: ordinary bytes as given, each
  // control character as its escape.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string_view body = out.substr(kShape.size());
  body.remove_suffix(1);
  size_t at = 0;
  for (size_t i = 0; i < message.size();) {
    const size_t length = ControlLength(message.substr(i));
    const std::string want =
        length == 0
            ? std::string(1, message[i])
            : EscapeOf(static_cast<uint8_t>(message[i + length - 1]), length);
    if (body.substr(at, want.size()) != want) {
      Fail("a plain line is not the message with its controls escaped", out);
    }
    at += want.size();
    i += length == 0 ? 1 : length;
  }
  if (at != body.size()) Fail("a plain line holds more than the message", out);
}

// Runs `log` with fd 2 pointed at the plain capture file and returns what
// reached it.
template <typename F>
std::string CapturePlain(F log) {
  Reset(plain_fd);
  if (::dup2(plain_fd, STDERR_FILENO) < 0) Fail("dup2", "");
  log();
  ::dup2(saved_stderr, STDERR_FILENO);
  return ReadAll(plain_fd);
}

std::chrono::system_clock::time_point AdvancingClock() {
  // Two seconds a record: every record opens a fresh sampling window, so
  // none is dropped.
  static std::chrono::system_clock::time_point now{
      std::chrono::seconds(1'700'000'000)};
  now += std::chrono::seconds(2);
  return now;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  saved_stderr = ::dup(STDERR_FILENO);
  if (saved_stderr < 0) Fail("dup", "");
  // Sanitizer reports go to the real standard error even while fd 2 points
  // at a capture file.
  __sanitizer_set_report_fd(
      reinterpret_cast<void*>(static_cast<intptr_t>(saved_stderr)));
  plain_fd = NewMemFile("plain-log");
  json_fd = NewMemFile("json-log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto take = [&in](size_t n) {
    n = std::min(n, in.size());
    std::string_view part = in.substr(0, n);
    in.remove_prefix(n);
    return part;
  };
  auto byte = [&take] {
    std::string_view b = take(1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
  };
  const uint8_t flags = byte();
  const size_t msg_len = byte() | static_cast<size_t>(byte()) << 8;
  const std::string_view msg = take(msg_len);
  const std::string_view key = take(byte());
  std::string value(in);
  const bool huge = (flags & 0xC0) == 0xC0;
  if (huge && !value.empty()) {
    while (value.size() < (128u << 10)) value += value;
  }

  // The record as rendered, with a stack trace of hostile text too.
  const kavo::logger::Field field{key, value};
  const std::string rendered = li::RenderRecord(li::Record{
      .level = "error",
      .unix_nanos = 1'700'000'000'123'456'789,
      .caller = "svc/kavo.cc:42",
      .msg = msg,
      .fields = {field},
      .stacktrace = msg,
  });
  CheckRecord(rendered, {msg, key, value, "svc/kavo.cc:42"});

  // The record as the logger writes it. Its stack trace costs tens of
  // milliseconds, so only inputs whose flags ask for it take this path.
  if ((flags & 0x1F) == 0x1F) {
    static li::JsonLogger* logger =
        new li::JsonLogger(json_fd, &AdvancingClock);
    Reset(json_fd);
    logger->Error(msg, {field});
    CheckRecord(ReadAll(json_fd), {msg, key, value, ""});
  }

  // The plain log, through its three kinds of call.
  const std::string_view plain = huge ? value : msg;
  CheckPlainLine(CapturePlain([&] { kavo::log::Print(plain); }), plain);
  CheckPlainLine(CapturePlain([&] {
                   kavo::log::Printf("Couldn't get my IP address: %s",
                                     std::string(plain));
                 }),
                 "Couldn't get my IP address: " + std::string(plain));
  CheckPlainLine(CapturePlain([&] { kavo::log::Println(msg, key); }),
                 std::string(msg) + " " + std::string(key));
  return 0;
}
