// kavoctl: command-line client of the service's local control protocol.
// This file adds what the library leaves to the program: the no-echo
// terminal prompt and the handling of SIGINT and SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tools/kavoctl/kavoctl.h"

namespace {

// The terminal settings to put back if a signal ends the process while a
// prompt has echo turned off.
std::mutex terminal_mu;
std::optional<termios> saved_terminal;  // guarded by terminal_mu

void RestoreTerminal() {
  std::lock_guard<std::mutex> lock(terminal_mu);
  if (saved_terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &*saved_terminal);
    saved_terminal.reset();
  }
}

// Reads one line from the terminal on standard input with echo off. ECHONL
// keeps the line break visible so the next output starts on a new line.
absl::StatusOr<std::string> PromptWithoutEcho(std::string_view prompt) {
  termios original;
  if (tcgetattr(STDIN_FILENO, &original) != 0) {
    return absl::InternalError(std::string("cannot read terminal settings: ") +
                               std::strerror(errno));
  }
  termios quiet = original;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  {
    std::lock_guard<std::mutex> lock(terminal_mu);
    saved_terminal = original;
  }
  std::cerr << prompt << std::flush;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    int err = errno;
    RestoreTerminal();
    return absl::InternalError(std::string("cannot turn off echo: ") +
                               std::strerror(err));
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  RestoreTerminal();
  if (!got) return absl::InvalidArgumentError("nothing was entered");
  return line;
}

// SIGINT and SIGTERM are blocked in every thread (gRPC's included, as they
// inherit the mask) and taken here, outside any signal handler, so that
// they can cancel a call. When no call is waiting for them, the signal's
// default action applies, after echo is turned back on.
void WaitForSignals(sigset_t signals, kavo::kavoctl::Interrupt* interrupt) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (interrupt->Trigger()) continue;
    RestoreTerminal();
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Never destroyed: the signal thread may use it while the process exits.
  auto* interrupt = new kavo::kavoctl::Interrupt();
  std::thread(WaitForSignals, signals, interrupt).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string_view> port_env;
  if (const char* port = std::getenv("PORT")) port_env = port;

  kavo::kavoctl::Io io{std::cin, std::cout, std::cerr, nullptr, interrupt};
  if (isatty(STDIN_FILENO)) io.prompt = PromptWithoutEcho;
  int status = kavo::kavoctl::Run(args, port_env, io);
  std::cout.flush();
  return status;
}
