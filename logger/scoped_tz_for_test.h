// Test helper: sets TZ for one scope and puts the previous value back.
#ifndef KAVO_LOGGER_SCOPED_TZ_FOR_TEST_H_
#define KAVO_LOGGER_SCOPED_TZ_FOR_TEST_H_

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kavo::logger {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_.has_value()) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kavo::logger

#endif  // KAVO_LOGGER_SCOPED_TZ_FOR_TEST_H_
