// kavoctl: command-line client of the service's local control protocol.
// This file adds what the library leaves to the program: the no-echo
// prompt at a terminal or console, and the handling of interrupts (POSIX:
// SIGINT, SIGTERM and SIGHUP; Windows: the console's Ctrl-C, Ctrl-Break and
// close events).
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/console.h"
#include "platform/termination.h"
#include "tools/kavoctl/kavoctl.h"

namespace {

absl::StatusOr<std::string> PromptWithoutEcho(std::string_view prompt) {
  std::string line;
  std::string error = kavo::platform::ReadLineWithoutEcho(prompt, &line);
  if (!error.empty()) return absl::FailedPreconditionError(error);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // Requests are held from here on, in gRPC's threads as well, and taken by
  // the handler below outside any signal handler, so that it can cancel a
  // call. When no call is waiting for one, the request ends the process as
  // it would without a handler, after echo is turned back on.
  kavo::platform::HoldTerminationRequests();
  // Never destroyed: the handler may use it while the process exits.
  auto* interrupt = new kavo::kavoctl::Interrupt();
  (void)kavo::platform::OnTerminationRequest([interrupt](const char* request) {
    if (interrupt->Trigger()) return;
    kavo::platform::RestoreConsoleEcho();
    kavo::platform::EndAsRequested(request);
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string_view> port_env;
  if (const char* port = std::getenv("PORT")) port_env = port;

  kavo::kavoctl::Io io{std::cin, std::cout, std::cerr, nullptr, interrupt};
  if (kavo::platform::StdinIsConsole()) io.prompt = PromptWithoutEcho;
  int status = kavo::kavoctl::Run(args, port_env, io);
  std::cout.flush();
  return status;
}
