#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/private_dir.h"
#include "platform/win32_util.h"

// mingw-w64 declares the extended rename only for newer target versions
// than this project builds for (FileRenameInfoEx, the Flags member of
// FILE_RENAME_INFO and its flag values); these are the system's values.
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif

namespace kavo::platform {

namespace {

// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx (Windows 10 1607 and later).
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The layout that FileRenameInfoEx takes: FILE_RENAME_INFO with its first
// member read as a DWORD of flags.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // in bytes
  WCHAR file_name[1];
};

// How long a replacement waits out a process that holds the old file open
// without allowing its deletion (a virus scanner, an indexer): 20 tries
// 25 ms apart.
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplacePauseMs = 25;

// Errors that another process's open handle on the target causes.
bool IsHeldOpen(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// Errors by which a system or file system says it lacks FileRenameInfoEx
// or its POSIX semantics (older Windows, FAT, network shares).
bool IsUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// `path` made absolute against the working directory, as the rename by
// handle wants it; `path` itself when that fails.
std::wstring FullPath(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length =
      ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return full;
}

// Renames the open file `file` to `target`, replacing it even while other
// processes hold it open (with delete sharing): POSIX semantics unlink the
// old file's name at once and leave those handles working on the old
// content. Returns 0 or the error code.
DWORD RenameOpenFile(HANDLE file, const std::wstring& target) {
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(RenameInfoEx) + name_bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags =
      FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<DWORD>(name_bytes);
  std::memcpy(info->file_name, target.data(), name_bytes);
  if (!::SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return ::GetLastError();
  }
  return 0;
}

// A name for the temporary file beside `path`, unique within this machine
// for the life of this process: the process id and a counter.
std::wstring TemporaryName(const std::wstring& path) {
  static std::atomic<unsigned long> counter{0};
  return path + L".tmp." + std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(counter.fetch_add(1));
}

// Which file an open handle refers to: volume and file index.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open as `file`; 0 or the error code.
DWORD IdentityOf(HANDLE file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return ::GetLastError();
  *identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh,
               info.nFileIndexLow};
  return 0;
}

// Whether the rest of `file`, read from its current position, is exactly
// `expected`; 0 or the error code of a failed read. The buffer is wiped:
// the file holds the decrypted profile.
DWORD HoldsExactly(HANDLE file, std::string_view expected, bool* same) {
  std::vector<char> buffer(64 * 1024);
  *same = true;
  DWORD error = 0;
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                    &got, nullptr)) {
      error = ::GetLastError();
      break;
    }
    if (got == 0) {
      *same = expected.empty();
      break;
    }
    if (got > expected.size() ||
        std::memcmp(buffer.data(), expected.data(), got) != 0) {
      *same = false;
      break;
    }
    expected.remove_prefix(got);
  }
  ::SecureZeroMemory(buffer.data(), buffer.size());
  return error;
}

// WriteFileAtomic; also gives the identity of the file written.
std::string WriteReplacing(const std::string& path, std::string_view bytes,
                           FileIdentity* written);

}  // namespace

std::string WriteFileAtomic(const std::string& path, std::string_view bytes) {
  FileIdentity written;
  return WriteReplacing(path, bytes, &written);
}

struct FileHold::Impl {
  ScopedHandle handle;
};

FileHold::FileHold(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileHold::~FileHold() = default;

HeldFile WriteFileAtomicAndHold(const std::string& path,
                                std::string_view bytes) {
  FileIdentity written;
  if (std::string error = WriteReplacing(path, bytes, &written);
      !error.empty()) {
    return {nullptr, std::move(error)};
  }
  const std::string context = "hold " + path;
  // Read access, sharing reading only: from here on every open for writing
  // or deleting fails, and so does a rename over the file; an open that
  // already has write access makes this one fail. A link is not followed:
  // a link put in the file's place is not the file that was written.
  ScopedHandle held(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held.is_valid())
    return {nullptr, WindowsError(context, ::GetLastError())};
  // Between the rename and the open, whoever can write the directory could
  // have put another file in its place, and a process of the same user could
  // have written into the new file: neither may reach the tunnel program.
  FileIdentity opened;
  if (DWORD error = IdentityOf(held.get(), &opened); error != 0) {
    return {nullptr, WindowsError(context, error)};
  }
  if (!(opened == written)) {
    return {nullptr, context +
                         ": the file was replaced right after it was "
                         "written"};
  }
  bool same = false;
  if (DWORD error = HoldsExactly(held.get(), bytes, &same); error != 0) {
    return {nullptr, WindowsError(context, error)};
  }
  if (!same) {
    return {nullptr, context +
                         ": the file was changed right after it was "
                         "written"};
  }
  auto impl = std::make_unique<FileHold::Impl>();
  impl->handle = std::move(held);
  return {std::unique_ptr<FileHold>(new FileHold(std::move(impl))), ""};
}

namespace {

std::string WriteReplacing(const std::string& path, std::string_view bytes,
                           FileIdentity* written) {
  OwnerOnlyDescriptor descriptor;
  if (descriptor.error() != 0) {
    return WindowsError("open " + path, descriptor.error());
  }
  SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), descriptor.get(),
                                 FALSE};
  const std::wstring target = Widen(path);
  // No link is followed where the service keeps its files. The replacing
  // rename below would replace a reparse point, not write through it, so
  // what it leads to is safe either way; the refusal names it, and the
  // tunnel program, which opens the path, never reads through one.
  const DWORD existing = ::GetFileAttributesW(target.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES &&
      (existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "open " + path + ": " + LinkRefusal();
  }
  std::wstring temp;
  ScopedHandle file;
  // CREATE_NEW never opens a file that exists, so nobody else's file (or
  // handle) can take the temporary's place; retry on the rare collision
  // with a leftover of an earlier process that had the same id.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = TemporaryName(target);
    // DELETE access lets the open handle rename the file over the target.
    file = ScopedHandle(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0,
                                      &owner_only, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.is_valid() || ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.is_valid()) return WindowsError("open " + path, ::GetLastError());
  if (DWORD error = IdentityOf(file.get(), written); error != 0) {
    file.Close();
    ::DeleteFileW(temp.c_str());
    return WindowsError("open " + path, error);
  }

  // Each failing step removes the temporary file; the old file at `path` is
  // untouched until the move, which replaces it in one step.
  auto fail = [&](const char* operation, DWORD error) {
    file.Close();
    ::DeleteFileW(temp.c_str());
    return WindowsError(std::string(operation) + " " + path, error);
  };
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count: write in chunks of at most 1 GiB.
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return fail("write", ::GetLastError());
    }
    bytes.remove_prefix(written);
  }
  // Not flushed: the file is written anew before each use (see file.h).
  // The moved file keeps its own (owner-only) security descriptor.
  const std::wstring full_target = FullPath(target);
  bool by_handle = true;
  auto replace = [&]() -> DWORD {
    if (by_handle) {
      const DWORD error = RenameOpenFile(file.get(), full_target);
      if (!IsUnsupported(error)) return error;
      // The system lacks the extended rename: a plain replacing move, which
      // needs the handle closed and fails while anyone holds the target
      // open.
      by_handle = false;
      file.Close();
    }
    return ::MoveFileExW(temp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING)
               ? 0
               : ::GetLastError();
  };
  DWORD error = replace();
  for (int attempt = 1; attempt < kReplaceAttempts && IsHeldOpen(error);
       ++attempt) {
    ::Sleep(kReplacePauseMs);
    error = replace();
  }
  if (error != 0) return fail("rename", error);
  return "";
}

}  // namespace

}  // namespace kavo::platform
