#include "logger/logger.h"

// Placeholder until the structured logger lands.
namespace kavo::logger {
namespace {
class NullLogger : public Logger {
 public:
  void Error(std::string_view, std::initializer_list<Field>,
             std::source_location) override {}
  void Sync() override {}
};
}  // namespace
absl::StatusOr<Logger*> Setup() {
  static NullLogger l;
  return &l;
}
Logger* Default() { return nullptr; }
std::string TimeField() { return ""; }
}  // namespace kavo::logger
