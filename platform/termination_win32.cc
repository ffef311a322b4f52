#include <windows.h>

#include <string>
#include <utility>

#include "platform/termination.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

// Set once, before the handler is installed, and only read afterwards.
std::function<void(const char*)>* g_handler = nullptr;

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
  }
  return nullptr;
}

// Runs on a thread that the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char* name = EventName(event);
  if (name == nullptr) return FALSE;
  (*g_handler)(name);
  // The system ends the process as soon as this returns from a close,
  // log-off or shut-down event: the thread waits instead for the end that
  // the handler has set under way (the system's own timeout still holds).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void HoldTerminationRequests() {}

std::string OnTerminationRequest(
    std::function<void(const char* request)> handler) {
  g_handler = new std::function<void(const char*)>(std::move(handler));
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    return WindowsError("SetConsoleCtrlHandler", ::GetLastError());
  }
  return "";
}

void EndAsRequested(const char* /*request*/) {
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace kavo::platform
