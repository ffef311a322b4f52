#include <utility>

#include "platform/url_handler.h"

namespace kavo::platform {

std::string FindUrlHandler(std::string* program) {
  *program = "rundll32";
  return "";
}

UserTokenResult DesktopUserToken() {
  return {nullptr, "find the desktop user: there is none on this system"};
}

UrlHandlerResult StartUrlHandler(const std::string& url,
                                 const UrlHandlerStart& how) {
  if (!IsHttpsUrl(url)) {
    return {UrlHandlerResult::Code::kNotHttps, nullptr, false,
            "not an absolute https:// address: " + url};
  }
  std::string handler = how.handler_for_test;
  if (handler.empty()) {
    if (std::string error = FindUrlHandler(&handler); !error.empty()) {
      return {UrlHandlerResult::Code::kFailed, nullptr, false, error};
    }
  }
  // The elevation answer is not used here: the handler is a test stand-in,
  // and a root service has no desktop user to hand it to.
  StartResult started =
      Process::Start(handler, {"url.dll,FileProtocolHandler", url},
                     ChildOutput::kDiscard, ChildTree::kLoose);
  if (started.process == nullptr) {
    return {UrlHandlerResult::Code::kFailed, nullptr, false, started.error};
  }
  return {UrlHandlerResult::Code::kStarted, std::move(started.process), false,
          ""};
}

}  // namespace kavo::platform
