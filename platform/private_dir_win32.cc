#include <windows.h>
// windows.h first: sddl.h builds on its types.
#include <sddl.h>

#include <optional>
#include <string>

#include "platform/private_dir.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

SystemError FromWindows(DWORD error_code) {
  // WindowsError gives "<context>: <reason>"; the context is the caller's.
  std::string text = WindowsError("", error_code);
  return SystemError{0, text.substr(2)};
}

SystemError LinkError() { return SystemError{0, LinkRefusal()}; }

// The security descriptor of what the store creates (see Hold in
// private_dir.h). Not elevated: the user's own SID alone
// (OwnerOnlyDescriptor). Elevated: the system account and Administrators
// alone, protected from inheritance (D:P), owner Administrators (O:BA) when
// `with_owner`; the user's SID is left out on purpose, since the user's
// unelevated programs run with it. With `inheritable`, what is created
// inside inherits the entries (OI: files, CI: directories).
class StoreDescriptor {
 public:
  StoreDescriptor(bool elevated, bool inheritable, bool with_owner) {
    if (!elevated) {
      owner_only_.emplace(inheritable);
      error_ = owner_only_->error();
      return;
    }
    const wchar_t* inherit = inheritable ? L"OICI" : L"";
    const std::wstring sddl = std::wstring(with_owner ? L"O:BA" : L"") +
                              L"D:P(A;" + inherit + L";FA;;;SY)(A;" + inherit +
                              L";FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      error_ = ::GetLastError();
      return;
    }
    admins_ = descriptor;
  }
  ~StoreDescriptor() {
    if (admins_ != nullptr) ::LocalFree(admins_);
  }
  StoreDescriptor(const StoreDescriptor&) = delete;
  StoreDescriptor& operator=(const StoreDescriptor&) = delete;

  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES attributes() {
    return SECURITY_ATTRIBUTES{
        sizeof(SECURITY_ATTRIBUTES),
        owner_only_.has_value() ? owner_only_->get() : admins_, FALSE};
  }

 private:
  std::optional<OwnerOnlyDescriptor> owner_only_;
  PSECURITY_DESCRIPTOR admins_ = nullptr;
  DWORD error_ = 0;
};

// Creates the directory `path` with the store's descriptor; 0, or the error
// code (ERROR_ALREADY_EXISTS for an existing entry).
DWORD CreateStoreDirectory(const std::wstring& path, bool elevated) {
  for (bool with_owner : {true, false}) {
    StoreDescriptor descriptor(elevated, /*inheritable=*/true, with_owner);
    if (descriptor.error() != 0) return descriptor.error();
    SECURITY_ATTRIBUTES attributes = descriptor.attributes();
    // CreateDirectoryW creates the last path element only.
    if (::CreateDirectoryW(path.c_str(), &attributes)) return 0;
    const DWORD error = ::GetLastError();
    // A token that may not name Administrators as owner: the system's
    // default owner (for an elevated administrator that is Administrators
    // anyway).
    if (!(elevated && with_owner && error == ERROR_INVALID_OWNER)) return error;
  }
  return ERROR_INVALID_OWNER;
}

// The attributes of the entry `path` itself (a link is not followed);
// INVALID_FILE_ATTRIBUTES with the error code in *error when it cannot be
// read.
DWORD EntryAttributes(const std::wstring& path, DWORD* error) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  *error = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : 0;
  return attributes;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::string LinkRefusal() {
  return "it is a reparse point (a symbolic link or a junction) - remove it; "
         "the service follows no link where it keeps its files";
}

std::optional<PrivateDirectory::Failure> PrivateDirectory::Hold(
    const std::string& path, bool elevated) {
  const std::wstring wide = Widen(path);
  if (DWORD error = CreateStoreDirectory(wide, elevated);
      error != 0 && error != ERROR_ALREADY_EXISTS) {
    return Failure{Step::kCreate, FromWindows(error)};
  }

  // The directory itself, not what a reparse point there would lead to,
  // kept open without sharing deletion: while this handle lives, nobody can
  // rename or remove the directory, or turn it into a junction, so the path
  // below keeps naming the directory checked here. Reading and writing are
  // shared: files are created, renamed and removed inside it. The handle
  // asks to list the directory because the system checks sharing only for
  // opens that ask for data access (or deletion); one for attributes alone
  // would hold nothing.
  ScopedHandle directory(::CreateFileW(
      wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!directory.is_valid()) {
    return Failure{Step::kOpen, FromWindows(::GetLastError())};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(directory.get(), &info)) {
    return Failure{Step::kOpen, FromWindows(::GetLastError())};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Failure{Step::kLink, LinkError()};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Failure{Step::kOpen, FromWindows(ERROR_DIRECTORY)};
  }

  // The hold is a lock on a file inside, not on the directory: a directory
  // handle cannot carry a byte-range lock. The lock belongs to this handle,
  // so it also refuses a second hold from this very process, and the system
  // releases it when the process ends however it ends. The handle is not
  // inheritable, so programs this process starts do not keep the hold.
  StoreDescriptor file_descriptor(elevated, /*inheritable=*/false,
                                  /*with_owner=*/false);
  if (file_descriptor.error() != 0) {
    return Failure{Step::kOpen, FromWindows(file_descriptor.error())};
  }
  SECURITY_ATTRIBUTES file_attributes = file_descriptor.attributes();
  const std::wstring hold_file = wide + L"\\" + Widen(kHoldFileName);
  DWORD error = 0;
  const DWORD hold_attributes = EntryAttributes(hold_file, &error);
  if (hold_attributes != INVALID_FILE_ATTRIBUTES &&
      (hold_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Failure{Step::kLink, LinkError(), kHoldFileName};
  }
  ScopedHandle file(::CreateFileW(
      hold_file.c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, &file_attributes, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_valid()) {
    return Failure{Step::kOpen, FromWindows(::GetLastError())};
  }
  if (::GetFileInformationByHandle(file.get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Failure{Step::kLink, LinkError(), kHoldFileName};
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(file.get(),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    MAXDWORD, MAXDWORD, &whole)) {
    const DWORD lock_error = ::GetLastError();
    if (lock_error == ERROR_LOCK_VIOLATION || lock_error == ERROR_IO_PENDING) {
      return Failure{Step::kHeld, SystemError{}};
    }
    return Failure{Step::kLock, FromWindows(lock_error)};
  }
  handle_ = reinterpret_cast<std::intptr_t>(file.Release());
  directory_ = reinterpret_cast<std::intptr_t>(directory.Release());
  elevated_ = elevated;
  path_ = path;
  return std::nullopt;
}

void PrivateDirectory::Release() {
  // Closing the hold file's handle releases the lock; then the directory
  // may be renamed again.
  for (std::intptr_t* handle : {&handle_, &directory_}) {
    if (*handle != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(*handle));
    *handle = kNone;
  }
  path_.clear();
}

std::optional<SystemError> PrivateDirectory::SyncEntries() const {
  return std::nullopt;
}

// The directory's path cannot change while its handle is held (see Hold), so
// a path below it reaches the directory checked there; each file itself is
// opened without following a reparse point.
std::optional<PrivateFileFailure> PrivateDirectory::EnsureFile(
    const std::string& name) const {
  const std::wstring wide = Widen(path_) + L"\\" + Widen(name);
  DWORD error = 0;
  const DWORD attributes = EntryAttributes(wide, &error);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return PrivateFileFailure{PrivateFileStep::kLink, LinkError()};
  }
  StoreDescriptor descriptor(elevated_, /*inheritable=*/false,
                             /*with_owner=*/false);
  if (descriptor.error() != 0) {
    return PrivateFileFailure{PrivateFileStep::kCreate,
                              FromWindows(descriptor.error())};
  }
  SECURITY_ATTRIBUTES security = descriptor.attributes();
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  ScopedHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, share,
                                  &security, CREATE_NEW, flags, nullptr));
  if (file.is_valid()) return std::nullopt;
  if (::GetLastError() != ERROR_FILE_EXISTS) {
    return PrivateFileFailure{PrivateFileStep::kCreate,
                              FromWindows(::GetLastError())};
  }
  file = ScopedHandle(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    share, nullptr, OPEN_EXISTING, flags,
                                    nullptr));
  if (!file.is_valid()) {
    return PrivateFileFailure{PrivateFileStep::kOpenForWriting,
                              FromWindows(::GetLastError())};
  }
  // A reparse point put there since the look above.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(file.get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return PrivateFileFailure{PrivateFileStep::kLink, LinkError()};
  }
  return std::nullopt;
}

std::optional<PrivateFileFailure> PrivateDirectory::CheckNotLink(
    const std::string& name) const {
  DWORD error = 0;
  const DWORD attributes =
      EntryAttributes(Widen(path_) + L"\\" + Widen(name), &error);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (IsMissing(error)) return std::nullopt;
    return PrivateFileFailure{PrivateFileStep::kInspect, FromWindows(error)};
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return PrivateFileFailure{PrivateFileStep::kLink, LinkError()};
  }
  return std::nullopt;
}

std::optional<PrivateFileFailure> PrivateDirectory::CheckSameFile(
    const std::string& name, std::intptr_t native_file) const {
  BY_HANDLE_FILE_INFORMATION opened;
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(native_file),
                                    &opened)) {
    return PrivateFileFailure{PrivateFileStep::kInspect,
                              FromWindows(::GetLastError())};
  }
  // Attributes only: no access that the engine's own sharing could refuse.
  const std::wstring wide = Widen(path_) + L"\\" + Widen(name);
  ScopedHandle entry(::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!entry.is_valid()) {
    const DWORD error = ::GetLastError();
    if (!IsMissing(error)) {
      return PrivateFileFailure{PrivateFileStep::kInspect, FromWindows(error)};
    }
  } else if (!::GetFileInformationByHandle(entry.get(), &info)) {
    return PrivateFileFailure{PrivateFileStep::kInspect,
                              FromWindows(::GetLastError())};
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
             info.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
             info.nFileIndexHigh == opened.nFileIndexHigh &&
             info.nFileIndexLow == opened.nFileIndexLow) {
    return std::nullopt;
  }
  return PrivateFileFailure{
      PrivateFileStep::kReplaced,
      SystemError{0, kReplacedWhileOpened}};
}

std::optional<SystemError> PrivateDirectory::RemoveFile(
    const std::string& name) const {
  // DeleteFileW removes a symbolic link itself, never its target.
  if (!::DeleteFileW((Widen(path_) + L"\\" + Widen(name)).c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return FromWindows(error);
  }
  return std::nullopt;
}

std::optional<SystemError> PrivateDirectory::RenameOver(
    const std::string& from, const std::string& to) const {
  const std::wstring dir = Widen(path_) + L"\\";
  // Write-through: the move is on disk when the call returns. A link at
  // `to` is replaced as a file would be; its target is not touched.
  if (!::MoveFileExW((dir + Widen(from)).c_str(), (dir + Widen(to)).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FromWindows(::GetLastError());
  }
  return std::nullopt;
}

}  // namespace kavo::platform
