// The Windows stand-in of the tunnel program for the end-to-end tests, the
// twin of the shell scripts that WriteTunnelScript writes on POSIX. The
// harness copies it into a test's directory as tunnel-<behaviour>.exe; from
// its own path it takes that directory and its behaviour:
//   honour  exits 0 on Ctrl-C or Ctrl-Break;
//   ignore  ignores them (only a kill ends it);
//   exit    exits by itself with status 3 after writing its files.
// It appends its arguments, one per line and then "---", to
// <dir>/tunnel-args and writes its pid to <dir>/tunnel-pid. Named
// tunnel-<behaviour>-with-child.exe, it first starts <dir>/tunnel-child.exe
// (another copy), which writes its pid to <dir>/tunnel-child-pid and then
// only waits: a child of the tunnel program. Under Wine the
// pid is the Linux one, so that the tests can watch the process as they
// watch a POSIX stand-in. A 60 s timer ends it in every
// mode, so that it never outlives a test run.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

BOOL WINAPI Honour(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ::ExitProcess(0);
  return FALSE;
}

BOOL WINAPI Ignore(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// The pid as Linux knows it when running under Wine, else Windows' own.
// Under Wine the program runs as a Linux process, and Linux's getpid system
// call (number 39 on x86-64) answers directly; a file such as
// /proc/self/stat would be opened by Wine's server, not by this process.
unsigned long Pid() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  if (ntdll != nullptr &&
      ::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    long pid = 39;
    asm volatile("syscall" : "+a"(pid) : : "rcx", "r11", "memory");
    if (pid > 0) return static_cast<unsigned long>(pid);
  }
  return ::GetCurrentProcessId();
}

// Writes `text` to `path` whole under another name and moves it into place:
// a reader sees no half-written file.
void WriteWhole(const std::string& path, const std::string& text) {
  if (FILE* out = std::fopen((path + ".tmp").c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    ::MoveFileExA((path + ".tmp").c_str(), path.c_str(),
                  MOVEFILE_REPLACE_EXISTING);
  }
}

// Starts `program` with no arguments, as a plain child in this process's
// group and job; returns whether it started.
bool StartChild(const std::string& program) {
  std::string command_line = "\"" + program + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char self[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 4;
  std::string path(self, n);
  size_t slash = path.find_last_of("\\/");
  std::string dir = path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  std::string behaviour = name.substr(0, name.rfind('.'));
  if (behaviour.rfind("tunnel-", 0) == 0) behaviour.erase(0, 7);

  if (behaviour == "child") {
    WriteWhole(dir + "\\tunnel-child-pid", std::to_string(Pid()) + "\n");
    ::Sleep(60 * 1000);
    return 0;
  }
  constexpr std::string_view kWithChild = "-with-child";
  if (behaviour.ends_with(kWithChild)) {
    behaviour.erase(behaviour.size() - kWithChild.size());
    if (!StartChild(dir + "\\tunnel-child.exe")) return 5;
    // Goes on once the child has said who it is, as the POSIX stand-in
    // does: an "exit" stand-in would otherwise end its tree before that.
    const std::string child_pid = dir + "\\tunnel-child-pid";
    for (int i = 0; i < 1000 && ::GetFileAttributesA(child_pid.c_str()) ==
                                    INVALID_FILE_ATTRIBUTES;
         ++i) {
      ::Sleep(10);
    }
  }

  if (behaviour == "honour") ::SetConsoleCtrlHandler(Honour, TRUE);
  if (behaviour == "ignore") ::SetConsoleCtrlHandler(Ignore, TRUE);

  // Binary mode: lines end with "\n" alone, as the POSIX stand-in's do.
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  args += "---\n";
  if (FILE* out = std::fopen((dir + "\\tunnel-args").c_str(), "ab")) {
    std::fwrite(args.data(), 1, args.size(), out);
    std::fclose(out);
  }
  WriteWhole(dir + "\\tunnel-pid", std::to_string(Pid()) + "\n");

  if (behaviour == "exit") return 3;
  ::Sleep(60 * 1000);
  return 0;
}
