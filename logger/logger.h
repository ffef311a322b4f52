// The structured logger: one JSON object per line on standard error, keys in
// the order "level", "ts", "caller", "msg", the record's own fields, and
// "stacktrace" for records at the error level. Records that share level and
// message are sampled per one-second window: the first 100 are written, then
// every 100th.
//
// Safe for concurrent use; each record reaches standard error in one write.
#ifndef KAVO_LOGGER_LOGGER_H_
#define KAVO_LOGGER_LOGGER_H_

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kavo::logger {

// One named text field of a record.
struct Field {
  std::string_view key;
  std::string_view value;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes an error-level record with `msg` and `fields` in their order,
  // unless sampling drops it. The caller position is `where`
  // ("dir/file.cc:line"); the stack trace starts at the caller of Error.
  virtual void Error(
      std::string_view msg, std::initializer_list<Field> fields,
      std::source_location where = std::source_location::current()) = 0;

  // Flushes whatever the logger holds back. The result is not reported.
  virtual void Sync() = 0;
};

// Creates the structured logger over standard error and installs it as the
// process-wide default. The logger lives until the process ends.
[[nodiscard]] absl::StatusOr<Logger*> Setup();

// The process-wide default installed by Setup. Never null: before Setup it
// is a logger of the same configuration, so an early record is not lost.
Logger* Default();

// The "time" field text for a record written now:
// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000000".
std::string TimeField();

}  // namespace kavo::logger

#endif  // KAVO_LOGGER_LOGGER_H_
