#include <windows.h>
// windows.h first: sddl.h builds on its types.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/file.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

// A security descriptor whose access list grants full control to the user
// this service runs as and nobody else, and which does not take entries
// inherited from the directory. Freed with LocalFree.
class OwnerOnlyDescriptor {
 public:
  OwnerOnlyDescriptor() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
      error_ = ::GetLastError();
      return;
    }
    ScopedHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size,
                               &size)) {
      error_ = ::GetLastError();
      return;
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &sid)) {
      error_ = ::GetLastError();
      return;
    }
    // D:P = a protected access list; one entry: allow (A) file all access
    // (FA) to the user's SID.
    const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
    ::LocalFree(sid);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      error_ = ::GetLastError();
    }
  }
  ~OwnerOnlyDescriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

  // 0, or the error code of the failed set-up.
  DWORD error() const { return error_; }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  DWORD error_ = 0;
};

// A name for the temporary file beside `path`, unique within this machine
// for the life of this process: the process id and a counter.
std::wstring TemporaryName(const std::wstring& path) {
  static std::atomic<unsigned long> counter{0};
  return path + L".tmp." + std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(counter.fetch_add(1));
}

}  // namespace

std::string WriteFileAtomic(const std::string& path, std::string_view bytes) {
  OwnerOnlyDescriptor descriptor;
  if (descriptor.error() != 0) {
    return WindowsError("open " + path, descriptor.error());
  }
  SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), descriptor.get(),
                                 FALSE};
  const std::wstring target = Widen(path);
  std::wstring temp;
  ScopedHandle file;
  // CREATE_NEW never opens a file that exists, so nobody else's file (or
  // handle) can take the temporary's place; retry on the rare collision
  // with a leftover of an earlier process that had the same id.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = TemporaryName(target);
    file =
        ScopedHandle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &owner_only,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.is_valid() || ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file.is_valid()) return WindowsError("open " + path, ::GetLastError());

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
  if (!::FlushFileBuffers(file.get())) return fail("sync", ::GetLastError());
  file.Close();
  // The moved file keeps its own (owner-only) security descriptor; the
  // write-through flag returns only once the move is on the disk.
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", ::GetLastError());
  }
  return "";
}

}  // namespace kavo::platform
