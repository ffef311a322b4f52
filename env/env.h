// Process configuration, read once from six environment variables.
#ifndef KAVO_ENV_ENV_H_
#define KAVO_ENV_ENV_H_

#include <string>
#include <string_view>
#include <vector>

namespace kavo::env {

// A variable that the service removes from its environment at start, and
// why. Elevated (Windows) or root (POSIX), the service runs beside the
// user's own programs, and its environment can come from the user's
// account (on Windows a user's variables reach a program that the user
// starts elevated): a variable that its libraries or the tunnel program
// read could load code with the service's rights, or change which
// certificates it trusts or how well its connections are protected.
struct UntrustedVariable {
  std::string_view name;
  std::string_view reason;
};

// Every variable the service removes, in the order it reports them. Its
// own configuration below (the six variables, API_RPC_TLS) is never one.
// Left in place on purpose: proxy variables (http_proxy, https_proxy,
// grpc_proxy, no_proxy, ...), which choose a route but not whom the
// service trusts (TLS is verified end to end with the same roots) and
// which a network behind a proxy needs; the loader's LD_* variables, read
// before main() runs, when removing them protects nothing.
inline constexpr UntrustedVariable kUntrustedVariables[] = {
    // OpenSSL 3, in the service and in the tunnel program.
    {"OPENSSL_CONF",
     "names OpenSSL's configuration, which loads providers and engines "
     "(code) and sets trusted certificates and allowed algorithms"},
    {"OPENSSL_CONF_INCLUDE",
     "names where the relative .include lines of OpenSSL's configuration "
     "are read from"},
    {"OPENSSL_MODULES", "names the directory OpenSSL loads providers from"},
    {"OPENSSL_ENGINES", "names the directory OpenSSL loads engines from"},
    {"OPENSSL_ia32cap",
     "overrides the processor features OpenSSL uses: one the processor "
     "lacks ends the service, one turned off can put AES on tables whose "
     "cache timing shows the key"},
    {"SSL_CERT_FILE", "replaces OpenSSL's file of trusted CA certificates"},
    {"SSL_CERT_DIR", "replaces OpenSSL's directory of trusted CA certificates"},
    {"CTLOG_FILE",
     "replaces OpenSSL's list of trusted certificate transparency logs"},
    // libcurl (the address lookup).
    {"CURL_CA_BUNDLE", "names a file of trusted CA certificates for curl"},
    {"SSLKEYLOGFILE",
     "makes libcurl append every TLS session's keys to a file of the "
     "variable's choosing, written with the service's rights"},
    // gRPC 1.51 (the remote API).
    {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
     "replaces the CA certificates gRPC trusts for the remote API"},
    {"GRPC_SYSTEM_SSL_ROOTS_DIR",
     "names the directory gRPC reads the system's CA certificates from"},
    {"GRPC_NOT_USE_SYSTEM_SSL_ROOTS",
     "makes gRPC trust its own bundled CA certificates instead of the "
     "system's"},
    {"GRPC_SSL_CIPHER_SUITES",
     "sets the TLS cipher suites gRPC offers, weak ones included"},
    {"GRPC_TRACE",
     "makes gRPC write the calls' headers, the session token among them, "
     "to the log"},
};

// What RemoveUntrustedVariables did, by name, in the table's order.
struct UntrustedRemoval {
  std::vector<std::string_view> removed;  // set before, gone now
  std::vector<std::string_view> failed;   // set, and still found after it
};

// Removes every variable of kUntrustedVariables that is set from this
// process's environment, and so from that of the programs it starts later
// (platform::RemoveEnvironmentVariable says how, per system). A caller
// must not go on when `failed` is not empty.
//
// REQUIRES: no other thread exists, and nothing has read these variables
// yet: call it first thing in main().
[[nodiscard]] UntrustedRemoval RemoveUntrustedVariables();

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
