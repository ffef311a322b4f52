// Creation of the core service and its small operations.
#include "svc/kavo.h"

#include <chrono>
#include <mutex>

#include "absl/cleanup/cleanup.h"
#include "logger/log.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/url_handler.h"

namespace kavo::svc {
namespace {

// The process-wide instance and the guard of its creation.
Service* svc = nullptr;
std::once_flag once;

}  // namespace

Service::Service(dbIntf* db) : db_(db) {}

Service::~Service() = default;

Service* NewKavoService(dbIntf* db) {
  std::call_once(once, [db] {
    // Never destroyed: the service lives until the process ends, and
    // background tasks may still use it while the process exits.
    svc = new Service(db);
    svc->ConnectToAPIRPC();
  });
  return svc;
}

void Service::OpenInBrowser(const std::string& url) {
  {
    MutexLock lock(&mu_);
    // The page is being opened already: this request is answered by it.
    if (opening_page_) return;
    opening_page_ = true;
  }
  absl::Cleanup done = [this] {
    MutexLock lock(&mu_);
    opening_page_ = false;
  };
  tunnelPoint(TunnelPoint::kBeforeUrlHandler);
  // Elevated, the handler gets the desktop user's token (DesktopUserToken,
  // the default source) or does not run.
  platform::UrlHandlerStart how;
  how.elevated = platform::RunsElevated();
  platform::UrlHandlerResult started = platform::StartUrlHandler(url, how);
  switch (started.code) {
    case platform::UrlHandlerResult::Code::kStarted:
      break;
    case platform::UrlHandlerResult::Code::kNotHttps:
      log::Printf("svc::OpenInBrowser() refuses to open the address - %s",
                  started.error);
      return;
    case platform::UrlHandlerResult::Code::kNoDesktopUser:
      // Opening it with the service's elevated token instead would hand
      // the user's browser, and whatever the user's associations name,
      // administrator rights.
      log::Printf(
          "svc::OpenInBrowser() cannot open the landing page as the desktop "
          "user - %s",
          started.error);
      return;
    case platform::UrlHandlerResult::Code::kFailed:
      // A missing URL handler must not end the VPN service.
      log::Printf("svc::OpenInBrowser() cannot start the URL handler - %s",
                  started.error);
      return;
  }
  // The handler exits once the browser has the address; one that takes
  // longer is left to the process layer, which still reaps it.
  (void)started.process->WaitFor(std::chrono::milliseconds(
      absl::ToInt64Milliseconds(kUrlHandlerWait)));
}

models::ConnectionDetails Service::GetConnectionDetails() const {
  return models::ConnectionDetails{
      .DataFreeAllowance = {.Used = 1000, .Total = 10000}};
}

}  // namespace kavo::svc
