#include "env/env.h"

#include <cstdlib>

#include "logger/log.h"
#include "platform/environment.h"

namespace kavo::env {

envVars Var;

UntrustedRemoval RemoveUntrustedVariables() {
  UntrustedRemoval result;
  for (const UntrustedVariable& v : kUntrustedVariables) {
    // The names are literals, so their views end in a NUL.
    switch (platform::RemoveEnvironmentVariable(v.name.data())) {
      case platform::Removal::kNotSet:
        break;
      case platform::Removal::kRemoved:
        result.removed.push_back(v.name);
        break;
      case platform::Removal::kFailed:
        result.failed.push_back(v.name);
        break;
    }
  }
  return result;
}

void Setup() {
  struct Entry {
    const char* name;
    std::string envVars::*field;
  };
  static constexpr Entry kEntries[] = {
      {"OVPN_PATH", &envVars::OVPNPath},
      {"CONF_PATH", &envVars::ConfPath},
      {"PORT", &envVars::Port},
      {"KAVO_GUI_CLIENT_ADDR", &envVars::KavoGUIClientAddr},
      {"API_RPC_SERVER", &envVars::APIRPCServer},
      {"API_RPC_PORT", &envVars::APIRPCPort},
  };
  for (const Entry& e : kEntries) {
    const char* value = std::getenv(e.name);
    if (value == nullptr) log::Fatalf("Env %s needs to be specified", e.name);
    Var.*e.field = value;
  }
  if (const char* tls = std::getenv("API_RPC_TLS")) Var.APIRPCTLS = tls;
}

}  // namespace kavo::env
