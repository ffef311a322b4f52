#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/win32_util.h"
#include "platform/win_cmdline.h"

namespace kavo::platform {

// Windows keeps an ended process as an object for as long as a handle to it
// is open, and does not reuse its id meanwhile. The handle held here is
// therefore the reaper: every request below goes through it or through an
// id that stays this child's until the last reference is gone. The handle
// never changes after the start, and the calls made on it are safe from any
// number of threads.
class Process::Impl {
 public:
  Impl(ScopedHandle process, DWORD pid)
      : process_(std::move(process)), pid_(pid) {}

  DWORD pid() const { return pid_; }

  bool HasExited() const {
    return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
  }

  SignalResult Interrupt() {
    const std::string context = "interrupt pid " + std::to_string(pid_);
    if (HasExited()) return AlreadyExited(context);
    // The child leads a process group of its own, so the break reaches it
    // and its descendants but not this service. It only arrives when the
    // service and the child share a console.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) {
      return {SignalResult::Code::kFailed,
              WindowsError(context, ::GetLastError())};
    }
    return {};
  }

  SignalResult Terminate() {
    const std::string context = "terminate pid " + std::to_string(pid_);
    if (HasExited()) return AlreadyExited(context);
    if (!::TerminateProcess(process_.get(), 1)) {
      const DWORD error = ::GetLastError();
      // The child may have ended between the check and the call.
      if (HasExited()) return AlreadyExited(context);
      return {SignalResult::Code::kFailed, WindowsError(context, error)};
    }
    return {};
  }

  std::optional<ExitStatus> WaitFor(DWORD milliseconds) {
    const DWORD rc = ::WaitForSingleObject(process_.get(), milliseconds);
    if (rc == WAIT_TIMEOUT) return std::nullopt;
    const std::string context = "wait pid " + std::to_string(pid_);
    ExitStatus status;
    DWORD code = 0;
    if (rc != WAIT_OBJECT_0) {
      status.error = WindowsError(context, ::GetLastError());
    } else if (!::GetExitCodeProcess(process_.get(), &code)) {
      status.error = WindowsError(context, ::GetLastError());
    } else {
      status.code = static_cast<int>(code);
    }
    return status;
  }

 private:
  static SignalResult AlreadyExited(const std::string& context) {
    return {SignalResult::Code::kAlreadyExited,
            context + ": process already exited"};
  }

  const ScopedHandle process_;
  const DWORD pid_;
};

namespace {

// A handle to the null device that the child can inherit.
ScopedHandle OpenNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ScopedHandle(::CreateFileW(L"NUL", access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
}

// An inheritable duplicate of one of this service's standard handles, or
// the null device when the service has none (it runs without a console).
ScopedHandle InheritableStdHandle(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(),
                        &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return ScopedHandle(copy);
  }
  return OpenNullDevice(GENERIC_WRITE);
}

// Owner of a thread attribute list that names the handles a child inherits.
class InheritedHandleList {
 public:
  // REQUIRES: each handle is inheritable and appears once.
  explicit InheritedHandleList(std::vector<HANDLE> handles)
      : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = ::GetLastError();
      return;
    }
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(
            list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
            handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = ::GetLastError();
    }
  }
  ~InheritedHandleList() {
    if (initialized_) ::DeleteProcThreadAttributeList(get());
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  // 0, or the error code of the failed set-up.
  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points here
  std::vector<char> buffer_;
  bool initialized_ = false;
  DWORD error_ = 0;
};

}  // namespace

StartResult Process::Start(const std::string& program,
                           const std::vector<std::string>& args,
                           ChildOutput output) {
  const std::string context = "start " + program;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // CreateProcessW may write into the command line, so it gets a copy.
  std::wstring command_line = Widen(BuildWindowsCommandLine(argv));

  ScopedHandle in = OpenNullDevice(GENERIC_READ);
  ScopedHandle out = output == ChildOutput::kInherit
                         ? InheritableStdHandle(STD_OUTPUT_HANDLE)
                         : OpenNullDevice(GENERIC_WRITE);
  ScopedHandle err = output == ChildOutput::kInherit
                         ? InheritableStdHandle(STD_ERROR_HANDLE)
                         : OpenNullDevice(GENERIC_WRITE);
  if (!in.is_valid() || !out.is_valid() || !err.is_valid()) {
    return {nullptr, WindowsError(context, ::GetLastError())};
  }
  // Only these three handles are inherited, not every inheritable handle
  // that some other part of the service happens to hold.
  InheritedHandleList inherited({in.get(), out.get(), err.get()});
  if (inherited.error() != 0) {
    return {nullptr, WindowsError(context, inherited.error())};
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  startup.lpAttributeList = inherited.get();
  PROCESS_INFORMATION info{};
  // Without an application name, CreateProcessW takes the program from the
  // command line and searches for it (the service's directory, the working
  // directory, the system directories, then PATH), adding ".exe".
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                        /*bInheritHandles=*/TRUE,
                        CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                        /*lpEnvironment=*/nullptr,
                        /*lpCurrentDirectory=*/nullptr, &startup.StartupInfo,
                        &info)) {
    return {nullptr, WindowsError(context, ::GetLastError())};
  }
  ScopedHandle thread(info.hThread);  // not needed; closed here
  auto impl =
      std::make_shared<Impl>(ScopedHandle(info.hProcess), info.dwProcessId);
  return {std::shared_ptr<Process>(new Process(std::move(impl))), ""};
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

int Process::pid() const { return static_cast<int>(impl_->pid()); }

SignalResult Process::Interrupt() { return impl_->Interrupt(); }

SignalResult Process::Terminate() { return impl_->Terminate(); }

ExitStatus Process::Wait() { return *impl_->WaitFor(INFINITE); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  // INFINITE is the largest DWORD; stay below it so a long timeout still
  // ends.
  const auto clamped = std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 0, INFINITE - 1);
  return impl_->WaitFor(static_cast<DWORD>(clamped));
}

bool Process::HasExited() { return impl_->HasExited(); }

}  // namespace kavo::platform
