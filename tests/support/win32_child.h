// Test-only, Windows: starts a built program of this project with its three
// standard handles chosen by the test, and waits for it. The tests of the
// command-line tools use it where their POSIX versions use posix_spawn.
#ifndef KAVO_TESTS_SUPPORT_WIN32_CHILD_H_
#define KAVO_TESTS_SUPPORT_WIN32_CHILD_H_

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/win_cmdline.h"

namespace kavo::win32_child {

// The full path of the program `name` (".exe" appended) of this build: test
// programs are built into <build>/tests and the tools into <build>, so it is
// found beside the directory of the running test program. A full path, so
// that no search decides which file runs.
inline std::string BuiltProgramPath(const std::string& name) {
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  dir.erase(dir.find_last_of("\\/"));      // <build>\tests
  dir.erase(dir.find_last_of("\\/") + 1);  // <build>\ .
  return dir + name + ".exe";
}

// An inheritable handle to the null device, for a child's standard input.
inline HANDLE InheritableNullDevice() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}

// Starts `program` (a full path) with `args` and the given standard handles,
// which must be inheritable; every other inheritable handle of this process
// is inherited too, so a test keeps the read ends of its pipes
// uninheritable. `environment` is a block of "NAME=value\0" entries ended by
// one more "\0", or null for this process's own. Returns the process handle
// (the caller closes it), or null with *error set.
inline HANDLE StartWin32Program(const std::string& program,
                                const std::vector<std::string>& args, HANDLE in,
                                HANDLE out, HANDLE err,
                                const std::string* environment,
                                std::string* error) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string command_line = ::kavo::platform::BuildWindowsCommandLine(argv);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  std::string block = environment ? *environment : std::string();
  if (!::CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr,
                        TRUE, CREATE_NO_WINDOW,
                        environment ? block.data() : nullptr, nullptr, &startup,
                        &info)) {
    *error = "cannot start " + program + ": error " +
             std::to_string(::GetLastError());
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

// Waits up to `timeout` for `process` to end and returns its exit code; -1
// when it had to be terminated because it did not end in time.
inline int WaitWin32Program(HANDLE process, std::chrono::milliseconds timeout) {
  if (::WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    return -1;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace kavo::win32_child

#endif  // _WIN32
#endif  // KAVO_TESTS_SUPPORT_WIN32_CHILD_H_
