#ifndef KAVO_TOOLS_DEV_API_DEMO_PROFILE_H_
#define KAVO_TOOLS_DEV_API_DEMO_PROFILE_H_

#include <string_view>

namespace kavo::dev_api {

// The connect profile served when none is given: a client-mode tunnel
// configuration for vpn.example.net whose certificate is a placeholder. Its
// certificate material is inline, and it holds no directive that runs a
// program, loads code, or reads or writes a file, so a client that starts a
// tunnel with it does nothing beyond trying to reach that host.
std::string_view DemoProfile();

}  // namespace kavo::dev_api

#endif  // KAVO_TOOLS_DEV_API_DEMO_PROFILE_H_
