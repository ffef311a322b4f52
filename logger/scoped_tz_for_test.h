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
    Set(tz);
  }
  ~ScopedTz() { Set(old_.has_value() ? old_->c_str() : nullptr); }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // Sets TZ to `tz`, or unsets it for nullptr, and has the C library read it.
  static void Set(const char* tz) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s("TZ", tz != nullptr ? tz : "");
    ::_tzset();
#else
    if (tz != nullptr) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }

  std::optional<std::string> old_;
};

}  // namespace kavo::logger

#endif  // KAVO_LOGGER_SCOPED_TZ_FOR_TEST_H_
