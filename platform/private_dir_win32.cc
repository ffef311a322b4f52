#include <windows.h>

#include "platform/private_dir.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

SystemError FromWindows(DWORD error_code) {
  // WindowsError gives "<context>: <reason>"; the context is the caller's.
  std::string text = WindowsError("", error_code);
  return SystemError{0, text.substr(2)};
}

}  // namespace

std::optional<PrivateDirectory::Failure> PrivateDirectory::Hold(
    const std::string& path) {
  // Everything created inside a directory made here inherits its one entry,
  // so the store's files are owner-only whoever creates them.
  OwnerOnlyDescriptor directory_descriptor(/*inheritable=*/true);
  if (directory_descriptor.error() != 0) {
    return Failure{Step::kCreate, FromWindows(directory_descriptor.error())};
  }
  SECURITY_ATTRIBUTES directory_attributes{sizeof(SECURITY_ATTRIBUTES),
                                           directory_descriptor.get(), FALSE};
  const std::wstring wide = Widen(path);
  // CreateDirectoryW creates the last path element only.
  if (!::CreateDirectoryW(wide.c_str(), &directory_attributes) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Failure{Step::kCreate, FromWindows(::GetLastError())};
  }
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Failure{Step::kOpen, FromWindows(::GetLastError())};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Failure{Step::kOpen, FromWindows(ERROR_DIRECTORY)};
  }

  // The hold is a lock on a file inside, not on the directory: a directory
  // handle cannot carry a byte-range lock. The lock belongs to this handle,
  // so it also refuses a second hold from this very process, and the system
  // releases it when the process ends however it ends. The handle is not
  // inheritable, so programs this process starts do not keep the hold.
  OwnerOnlyDescriptor file_descriptor;
  if (file_descriptor.error() != 0) {
    return Failure{Step::kOpen, FromWindows(file_descriptor.error())};
  }
  SECURITY_ATTRIBUTES file_attributes{sizeof(SECURITY_ATTRIBUTES),
                                      file_descriptor.get(), FALSE};
  const std::wstring hold_file = wide + L"\\" + Widen(kHoldFileName);
  ScopedHandle file(
      ::CreateFileW(hold_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &file_attributes,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) {
    return Failure{Step::kOpen, FromWindows(::GetLastError())};
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(file.get(),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return Failure{Step::kHeld, SystemError{}};
    }
    return Failure{Step::kLock, FromWindows(error)};
  }
  handle_ = reinterpret_cast<std::intptr_t>(file.Release());
  return std::nullopt;
}

void PrivateDirectory::Release() {
  // Closing the handle releases the lock.
  if (handle_ != kNone) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
  handle_ = kNone;
}

std::optional<SystemError> PrivateDirectory::SyncEntries() const {
  return std::nullopt;
}

std::optional<PrivateFileFailure> EnsurePrivateFile(const std::string& path) {
  OwnerOnlyDescriptor descriptor;
  if (descriptor.error() != 0) {
    return PrivateFileFailure{PrivateFileStep::kCreate,
                              FromWindows(descriptor.error())};
  }
  SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), descriptor.get(),
                                 FALSE};
  const std::wstring wide = Widen(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ScopedHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, share,
                                  &owner_only, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.is_valid()) return std::nullopt;
  if (::GetLastError() != ERROR_FILE_EXISTS) {
    return PrivateFileFailure{PrivateFileStep::kCreate,
                              FromWindows(::GetLastError())};
  }
  file = ScopedHandle(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) {
    return PrivateFileFailure{PrivateFileStep::kOpenForWriting,
                              FromWindows(::GetLastError())};
  }
  return std::nullopt;
}

std::optional<SystemError> RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return FromWindows(error);
  }
  return std::nullopt;
}

std::optional<SystemError> RenameOver(const std::string& from,
                                      const std::string& to) {
  // Write-through: the move is on disk when the call returns.
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FromWindows(::GetLastError());
  }
  return std::nullopt;
}

}  // namespace kavo::platform
