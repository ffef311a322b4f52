// Creation of the core service and its small operations.
#include "svc/kavo.h"

#include <mutex>

#include "logger/log.h"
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
  // Not waited for; the process layer still reaps the handler when it ends.
  // Loose: the handler hands the address to a browser that must outlive it.
  std::string handler;
  if (std::string error = platform::FindUrlHandler(&handler); !error.empty()) {
    log::Printf("svc::OpenInBrowser() cannot start the URL handler - %s",
                error);
    return;
  }
  platform::StartResult started = platform::Process::Start(
      handler, {"url.dll,FileProtocolHandler", url},
      platform::ChildOutput::kDiscard, platform::ChildTree::kLoose);
  if (started.process == nullptr) {
    // A missing URL handler must not end the VPN service.
    log::Printf("svc::OpenInBrowser() cannot start the URL handler - %s",
                started.error);
  }
}

models::ConnectionDetails Service::GetConnectionDetails() const {
  return models::ConnectionDetails{
      .DataFreeAllowance = {.Used = 1000, .Total = 10000}};
}

}  // namespace kavo::svc
