// The free-browsing check. Nothing in the service starts or cancels it; it is
// an operation ready for a caller that wants it.
#include "lookup/free_browsing.h"

#include "svc/kavo.h"

namespace kavo::svc {

void Service::CheckForFreeBrowsing() { lookup::RunFreeBrowsingCheck(); }

std::string checkMyIP() { return lookup::CheckMyIP(); }

bool isFreeBrowsing(std::string_view myIP) {
  return lookup::IsFreeBrowsing(myIP);
}

std::function<void()> cancelFreeBrowsingCheckFunc() {
  return lookup::FreeBrowsingCancelFunc();
}

}  // namespace kavo::svc
