// kavoctl: a command-line client of the local control protocol
// (pb_kavo_sock.Kavo), standing in for the desktop UI.
//
// The library parses a command line and runs it against a stub; the program
// (kavoctl_main.cc) adds the terminal prompt and signal handling. Exit
// statuses: kExitOk when the service answered success, kExitFailed when it
// answered failure (or an RPC error), kExitUsage for a wrong command line or
// a service that cannot be reached.
#ifndef KAVO_TOOLS_KAVOCTL_KAVOCTL_H_
#define KAVO_TOOLS_KAVOCTL_KAVOCTL_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "pb/client_sock.grpc.pb.h"

namespace kavo::kavoctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Lets another thread (the program's signal thread) end a running `watch`.
// Safe for concurrent use.
class Interrupt {
 public:
  // Marks the run as interrupted and cancels the attached call, if any.
  // Returns true when a call was attached: its command then ends by itself
  // with kExitOk. False means nothing is waiting to be interrupted, and the
  // caller should apply the signal's default action.
  bool Trigger();

  bool triggered() const;

  // Makes `ctx` the call that Trigger cancels. Returns false, attaching
  // nothing, when Trigger was already called.
  // REQUIRES: no call is attached; `ctx` stays alive until Detach.
  [[nodiscard]] bool Attach(grpc::ClientContext* ctx);
  void Detach();

 private:
  mutable std::mutex mu_;
  grpc::ClientContext* ctx_ = nullptr;  // guarded by mu_
  bool triggered_ = false;              // guarded by mu_
};

// Reads a secret typed by the user without echoing it, after showing
// `prompt`. Returns the text without its line break.
using SecretPrompt =
    std::function<absl::StatusOr<std::string>(std::string_view prompt)>;

// Where a command reads and writes. Not owned.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Empty when standard input is not a terminal: secrets must then come from
  // `in` through --password-stdin or --code-stdin.
  SecretPrompt prompt;
  // Optional; lets `watch` be ended from another thread.
  Interrupt* interrupt = nullptr;
};

// A parsed command line.
struct Invocation {
  std::string command;  // empty when none was given
  bool help = false;    // --help or -h was given: print help, call nothing
  // Set when the command line is wrong; the other fields are then partial.
  std::string usage_error;
  int port = 0;
  std::chrono::seconds timeout{30};
  bool json = false;
  // The command's own flags: those taking a value, and the switches given.
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> switches;
};

// Parses `args` (without the program name). `port_env` is the value of the
// PORT variable, if set; --port takes precedence over it.
Invocation Parse(const std::vector<std::string>& args,
                 std::optional<std::string_view> port_env);

// The help text of `command`, or of the program when it is empty or unknown.
std::string HelpText(std::string_view command);

// Runs a parsed, valid, non-help invocation against `stub` and returns the
// exit status. Reads secrets from io.in or io.prompt before any call.
int Execute(const Invocation& inv, pb_kavo_sock::Kavo::StubInterface& stub,
            Io& io);

// Parses `args`, prints help or a usage error, or connects to the service on
// 127.0.0.1:<port> and executes the command. Returns the exit status.
int Run(const std::vector<std::string>& args,
        std::optional<std::string_view> port_env, Io& io);

}  // namespace kavo::kavoctl

#endif  // KAVO_TOOLS_KAVOCTL_KAVOCTL_H_
