// Requests from outside to end the process: on POSIX the signals SIGINT,
// SIGTERM and SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break, close,
// log-off and shut-down events. Each is taken over by a handler of the
// program's own, so that the program can stop what it started before it ends.
#ifndef KAVO_PLATFORM_TERMINATION_H_
#define KAVO_PLATFORM_TERMINATION_H_

#include <functional>
#include <string>

namespace kavo::platform {

// Holds termination requests back until OnTerminationRequest takes them
// over, so that none ends the process during start-up. On POSIX the three
// signals are blocked in the calling thread, and so in every thread that it
// starts afterwards; a request that arrives meanwhile stays pending. (Child
// processes are started with every signal unblocked.) On Windows it does
// nothing: console events are taken over by OnTerminationRequest alone.
// REQUIRES: called on the main thread before any other thread is started.
void HoldTerminationRequests();

// Runs `handler` with the request's name ("SIGTERM", "CTRL_CLOSE_EVENT", ...)
// for each termination request, including one held since
// HoldTerminationRequests: on POSIX on one thread of its own, one request at
// a time; on Windows on a thread that the system starts for each event, so
// calls may overlap. The handler is meant to
// set the end of the process under way, and may return before it comes (to
// take a further request meanwhile); on Windows the thread of a close,
// log-off or shut-down event then waits for that end, since the system ends
// the process as soon as the handler returns from one, and the system's own
// timeout (5 seconds for a close) still holds.
// Returns "" on success, or the failed operation and the system's reason;
// on POSIX the calling thread then takes the signals again, so that a request
// ends the process at once.
// REQUIRES: called once; on POSIX after HoldTerminationRequests.
std::string OnTerminationRequest(
    std::function<void(const char* request)> handler);

// Ends the process as `request` (a name that OnTerminationRequest passed to
// its handler) would have ended it without a handler: on POSIX by the
// signal's default action, so that the parent sees the signal; on Windows
// with the exit code STATUS_CONTROL_C_EXIT, as the system's own handler
// does.
[[noreturn]] void EndAsRequested(const char* request);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_TERMINATION_H_
