#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix_error.h"
#include "platform/termination.h"

namespace kavo::platform {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal";
}

int SignalNumber(const char* name) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (std::strcmp(name, SignalName(signal)) == 0) return signal;
  }
  return SIGTERM;
}

}  // namespace

void HoldTerminationRequests() {
  sigset_t set = TerminationSignals();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string OnTerminationRequest(
    std::function<void(const char* request)> handler) {
  // The signals stay blocked in every thread, this one included, so that
  // sigwait alone receives them: no handler runs inside an interrupted
  // thread, and the handler may do anything a thread may do.
  try {
    std::thread([handler = std::move(handler)] {
      sigset_t set = TerminationSignals();
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        handler(SignalName(signal));
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without the watcher a request must still end the process: the calling
    // thread takes the signals again, with their default action.
    sigset_t set = TerminationSignals();
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return PosixError("start the termination watcher", e.code().value());
  }
  return "";
}

void EndAsRequested(const char* request) {
  const int number = SignalNumber(request);
  ::signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  // Only if the signal could not end the process.
  ::_exit(128 + number);
}

}  // namespace kavo::platform
