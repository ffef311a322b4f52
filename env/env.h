// Process configuration, read once from six environment variables.
#ifndef KAVO_ENV_ENV_H_
#define KAVO_ENV_ENV_H_

#include <string>

namespace kavo::env {

// The configuration record. Written only by Setup, before any other thread
// exists; read-only afterwards, so it needs no lock.
struct envVars {
  std::string Port;               // PORT: the local server's TCP port
  std::string OVPNPath;           // OVPN_PATH: the tunnel program
  std::string ConfPath;           // CONF_PATH: configuration handed to it
  std::string KavoGUIClientAddr;  // KAVO_GUI_CLIENT_ADDR: required, unused
  std::string APIRPCServer;       // API_RPC_SERVER: host of the remote API
  std::string APIRPCPort;         // API_RPC_PORT: port of the remote API
  // API_RPC_TLS, optional: empty or unset keeps the remote connection
  // plaintext; "1" uses TLS with the system's trust store; any other value
  // is the path of a file of CA certificates, the only ones trusted.
  std::string APIRPCTLS;
};

// The process-wide configuration.
extern envVars Var;

// Fills Var from the environment in the order OVPN_PATH, CONF_PATH, PORT,
// KAVO_GUI_CLIENT_ADDR, API_RPC_SERVER, API_RPC_PORT. The first variable that
// is not set ends the process with "Env <NAME> needs to be specified" and
// exit status 1. Empty values pass; no value is examined. The optional
// API_RPC_TLS is read last and may be unset.
void Setup();

}  // namespace kavo::env

#endif  // KAVO_ENV_ENV_H_
