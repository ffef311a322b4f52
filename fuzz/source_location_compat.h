// std::source_location for compilers whose standard library leaves it out:
// libstdc++ 12 defines it only when the compiler has
// __builtin_source_location, which clang gained in version 15. The fuzz
// build force-includes this header on older clang, so that the logger, whose
// interface takes a std::source_location, builds there too. The file name,
// function and line come from the builtins clang has had for long; the
// column from __builtin_COLUMN.
#ifndef KAVO_FUZZ_SOURCE_LOCATION_COMPAT_H_
#define KAVO_FUZZ_SOURCE_LOCATION_COMPAT_H_

#include <version>

#if defined(__cplusplus) && !defined(__cpp_lib_source_location)
#include <cstdint>
// libstdc++'s own header defines nothing on this compiler; include it now so
// that a later include of it is a no-op rather than a second definition.
#include <source_location>

namespace std {

struct source_location {
  static constexpr source_location current(
      const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      uint_least32_t line = __builtin_LINE(),
      uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif
#endif  // KAVO_FUZZ_SOURCE_LOCATION_COMPAT_H_
