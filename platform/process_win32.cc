#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>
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
//
// A bound child runs in a job object of its own that kills its processes
// when its last handle closes. This object holds the job's only handle, and
// a watching thread holds this object until the child has ended and the job
// has been terminated: so the tree lives on while the child runs even if
// every Process reference is dropped, and dies with the service however the
// service ends.
//
// The end of a bound child is reported to waiters through an event of its
// own (`tree_gone_`) that the watching thread sets once the job has no
// active process left, or after kTreeEndBoundMs: so that nothing the tree
// held (the tunnel device, sockets) is still open when a waiter starts the
// next program. Requests to the child go by its own end, as before.
class Process::Impl {
 public:
  // `tree_gone` is a manual-reset event, not set, when `job` is valid.
  Impl(ScopedHandle process, DWORD pid, ScopedHandle job,
       ScopedHandle tree_gone)
      : process_(std::move(process)),
        pid_(pid),
        job_(std::move(job)),
        tree_gone_(std::move(tree_gone)) {}

  DWORD pid() const { return pid_; }

  // True once the child itself has ended.
  bool ChildExited() const {
    return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
  }

  // True once the end is reported: the child has ended and, when bound,
  // its tree is gone.
  bool HasExited() const {
    return ::WaitForSingleObject(EndHandle(), 0) == WAIT_OBJECT_0;
  }

  SignalResult Interrupt() {
    const std::string context = "interrupt pid " + std::to_string(pid_);
    if (ChildExited()) return AlreadyExited(context);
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
    if (ChildExited()) return AlreadyExited(context);
    const BOOL ended = job_.is_valid() ? ::TerminateJobObject(job_.get(), 1)
                                       : ::TerminateProcess(process_.get(), 1);
    if (!ended) {
      const DWORD error = ::GetLastError();
      // The child may have ended between the check and the call.
      if (ChildExited()) return AlreadyExited(context);
      return {SignalResult::Code::kFailed, WindowsError(context, error)};
    }
    return {};
  }

  // Runs on the watching thread of a bound child: once the child has ended,
  // for whatever reason, ends what is left of its job, waits (bounded) for
  // the job's processes to go, and then reports the end.
  void EndTreeAfterExit() {
    ::WaitForSingleObject(process_.get(), INFINITE);
    ::TerminateJobObject(job_.get(), 1);
    AwaitEmptyJob();
    ::SetEvent(tree_gone_.get());
  }

  // Ends the whole tree at once; for a start that cannot be completed.
  void Abandon() {
    if (job_.is_valid()) ::TerminateJobObject(job_.get(), 1);
    ::TerminateProcess(process_.get(), 1);
  }

  std::optional<ExitStatus> WaitFor(DWORD milliseconds) {
    const DWORD rc = ::WaitForSingleObject(EndHandle(), milliseconds);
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

  // What a waiter waits for: the tree's end when bound, else the child's.
  HANDLE EndHandle() const {
    return tree_gone_.is_valid() ? tree_gone_.get() : process_.get();
  }

  // Returns once the terminated job has no active process left, or after
  // kTreeEndBoundMs. A terminated process normally goes within milliseconds;
  // one still there after the bound is stuck in the system (a driver that
  // does not let go), where a longer wait would not help and a stop must not
  // hang for ever. When the job cannot be asked, the end is reported at once.
  void AwaitEmptyJob() {
    const ULONGLONG deadline = ::GetTickCount64() + kTreeEndBoundMs;
    DWORD pause = 1;  // short at first, as terminated processes go quickly
    while (true) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
      if (!::QueryInformationJobObject(
              job_.get(), JobObjectBasicAccountingInformation, &accounting,
              sizeof(accounting), nullptr) ||
          accounting.ActiveProcesses == 0) {
        return;
      }
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return;
      ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, deadline - now)));
      pause = std::min<DWORD>(pause * 2, 16);
    }
  }

  // How long the end of a bound child may wait for the rest of its job.
  static constexpr ULONGLONG kTreeEndBoundMs = 2000;

  const ScopedHandle process_;
  const DWORD pid_;
  const ScopedHandle job_;        // empty for a loose child
  const ScopedHandle tree_gone_;  // set once the job is empty; empty if loose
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

// A job object whose processes are killed when its last handle closes;
// not inheritable.
ScopedHandle CreateKillOnCloseJob(DWORD* error) {
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.is_valid()) {
    *error = ::GetLastError();
    return ScopedHandle();
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof(limits))) {
    *error = ::GetLastError();
    return ScopedHandle();
  }
  return job;
}

// Whether `path` names a file without reference to a current directory or
// drive: "C:\dir\file" or "\\server\share\file". Not "C:file" or
// "\file", which depend on the current directory of a drive or the current
// drive, nor a bare name, which CreateProcessW would search for.
bool IsFullPath(const std::wstring& path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 &&
      ((path[0] >= L'A' && path[0] <= L'Z') ||
       (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && separator(path[0]) && separator(path[1]);
}

// `path` with ".exe" appended when its file name has no extension, as a
// search would have added it; CreateProcessW adds none to an application
// name.
std::wstring WithExecutableExtension(const std::wstring& path) {
  const std::size_t name = path.find_last_of(L"\\/");
  const std::size_t dot = path.find_last_of(L'.');
  if (dot == std::wstring::npos || (name != std::wstring::npos && dot < name)) {
    return path + L".exe";
  }
  return path;
}

// The environment block of a new process of the user of `token`, as the
// system builds it from that user's profile, or null with `*error` set.
// userenv.dll is loaded from the system directory only, when first needed;
// the service links nothing of it otherwise.
class UserEnvironment {
 public:
  UserEnvironment(HANDLE token, DWORD* error) {
    using Create = BOOL(WINAPI*)(LPVOID*, HANDLE, BOOL);
    using Destroy = BOOL(WINAPI*)(LPVOID);
    module_ =
        ::LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module_ == nullptr) {
      *error = ::GetLastError();
      return;
    }
    auto create = reinterpret_cast<Create>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(module_, "CreateEnvironmentBlock")));
    destroy_ = reinterpret_cast<Destroy>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(module_, "DestroyEnvironmentBlock")));
    if (create == nullptr || destroy_ == nullptr) {
      *error = ::GetLastError();
      return;
    }
    // Not inherited from this service: the user's programs must not get
    // the service's variables, nor its temporary directory.
    if (!create(&block_, token, /*bInherit=*/FALSE)) {
      *error = ::GetLastError();
      block_ = nullptr;
    }
  }
  ~UserEnvironment() {
    if (block_ != nullptr) destroy_(block_);
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  UserEnvironment(const UserEnvironment&) = delete;
  UserEnvironment& operator=(const UserEnvironment&) = delete;

  void* get() const { return block_; }

 private:
  HMODULE module_ = nullptr;
  BOOL(WINAPI* destroy_)(LPVOID) = nullptr;
  void* block_ = nullptr;
};

}  // namespace

StartResult Process::StartImpl(void* token, const std::string& program,
                               const std::vector<std::string>& args,
                               ChildOutput output, ChildTree tree) {
  const std::string context = "start " + program;
  // The service may run elevated: a search (the service's own directory,
  // the working directory, then the system's and PATH) could find a copy
  // that an unprivileged process planted, so only a full path is started.
  const std::wstring application = Widen(program);
  if (!IsFullPath(application)) {
    return {nullptr,
            context +
                ": not a full path - name the program with its drive or "
                "share, e.g. C:\\dir\\program.exe (a search could run a "
                "planted copy)"};
  }
  const std::wstring application_file = WithExecutableExtension(application);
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
  const bool bound = tree == ChildTree::kBound;
  ScopedHandle job;
  ScopedHandle tree_gone;
  if (bound) {
    DWORD error = 0;
    job = CreateKillOnCloseJob(&error);
    if (!job.is_valid()) return {nullptr, WindowsError(context, error)};
    tree_gone = ScopedHandle(::CreateEventW(nullptr, /*bManualReset=*/TRUE,
                                            /*bInitialState=*/FALSE, nullptr));
    if (!tree_gone.is_valid()) {
      return {nullptr, WindowsError(context, ::GetLastError())};
    }
  }
  PROCESS_INFORMATION info{};
  // A bound child runs only once it is in its job, so whatever it starts is
  // in the job too.
  const DWORD suspended = bound ? CREATE_SUSPENDED : 0;
  if (token == nullptr) {
    // With an application name CreateProcessW runs exactly that file and
    // searches for nothing; the command line only carries the arguments.
    if (!::CreateProcessW(
            application_file.c_str(), command_line.data(), nullptr, nullptr,
            /*bInheritHandles=*/TRUE,
            CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT | suspended,
            /*lpEnvironment=*/nullptr,
            /*lpCurrentDirectory=*/nullptr, &startup.StartupInfo, &info)) {
      return {nullptr, WindowsError(context, ::GetLastError())};
    }
  } else {
    DWORD error = 0;
    UserEnvironment environment(token, &error);
    if (environment.get() == nullptr) {
      return {nullptr,
              WindowsError(context + ": build the user's environment", error)};
    }
    // CreateProcessWithTokenW rather than CreateProcessAsUserW: the latter
    // needs SeAssignPrimaryTokenPrivilege for a token that is not derived
    // from the caller's own, which only the system's service accounts hold;
    // the desktop user's token is not derived from an elevated service's.
    // The secondary logon service creates the process; it takes neither an
    // attribute list nor handles to inherit, so the child gets no standard
    // handles from here, and no handle of the service crosses into another
    // security context. A console of its own, not the service's: a program
    // of the user's that shared the service's console could send it the
    // console's break and interrupt events. (A windowed program, such as
    // the URL handler, gets no console at all.)
    STARTUPINFOW plain{};
    plain.cb = sizeof(plain);
    if (!::CreateProcessWithTokenW(
            token, /*dwLogonFlags=*/0, application_file.c_str(),
            command_line.data(),
            CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | suspended,
            environment.get(), /*lpCurrentDirectory=*/nullptr, &plain, &info)) {
      return {nullptr, WindowsError(context, ::GetLastError())};
    }
  }
  ScopedHandle thread(info.hThread);
  ScopedHandle process(info.hProcess);
  if (!bound) {
    auto impl = std::make_shared<Impl>(std::move(process), info.dwProcessId,
                                       ScopedHandle(), ScopedHandle());
    return {std::shared_ptr<Process>(new Process(std::move(impl))), ""};
  }
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return {nullptr, WindowsError(context, error)};
  }
  auto impl = std::make_shared<Impl>(std::move(process), info.dwProcessId,
                                     std::move(job), std::move(tree_gone));
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    impl->Abandon();
    return {nullptr, WindowsError(context, error)};
  }
  try {
    // Detached: the thread keeps the job open while the child runs, and
    // reports the end once the job is empty.
    std::thread([impl] { impl->EndTreeAfterExit(); }).detach();
  } catch (const std::system_error& e) {
    impl->Abandon();
    return {nullptr, context + ": cannot start watcher thread: " + e.what()};
  }
  return {std::shared_ptr<Process>(new Process(std::move(impl))), ""};
}

StartResult Process::Start(const std::string& program,
                           const std::vector<std::string>& args,
                           ChildOutput output, ChildTree tree) {
  return StartImpl(nullptr, program, args, output, tree);
}

StartResult Process::StartWithToken(void* token, const std::string& program,
                                    const std::vector<std::string>& args,
                                    ChildTree tree) {
  if (token == nullptr) {
    return {nullptr, "start " + program + ": no token to start it with"};
  }
  return StartImpl(token, program, args, ChildOutput::kDiscard, tree);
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
