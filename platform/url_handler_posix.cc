#include "platform/url_handler.h"

namespace kavo::platform {

std::string FindUrlHandler(std::string* program) {
  *program = "rundll32";
  return "";
}

}  // namespace kavo::platform
