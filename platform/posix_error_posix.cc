#include <cctype>
#include <cstring>

#include "platform/posix_error.h"

namespace kavo::platform {

std::string PosixError(const std::string& context, int error_number) {
  char buffer[256];
  // The GNU strerror_r: returns the text, which may or may not be `buffer`;
  // unlike strerror it is safe while other threads report errors too.
  std::string reason = ::strerror_r(error_number, buffer, sizeof(buffer));
  // The text reads as the tail of a sentence, like the rest of the log line;
  // an initial acronym ("I/O error") keeps its case.
  if (reason.size() > 1 &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return context + ": " + reason;
}

}  // namespace kavo::platform
