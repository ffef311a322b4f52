// Helpers shared by the Windows files of this directory. Declared without
// windows.h, which only the *_win32.cc files include.
#ifndef KAVO_PLATFORM_WIN32_UTIL_H_
#define KAVO_PLATFORM_WIN32_UTIL_H_

#include <string>

namespace kavo::platform {

// Owns one Windows kernel handle (a HANDLE, which is a void*) and closes it
// when destroyed. Move-only. Not thread-safe.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(void* handle) : handle_(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Release();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  // False for the empty handle and for INVALID_HANDLE_VALUE.
  bool is_valid() const;
  void* get() const { return handle_; }
  // Gives up ownership without closing.
  void* Release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  // Closes the handle now, if valid, and leaves this object empty.
  void Close();

 private:
  void* handle_ = nullptr;
};

// A security descriptor whose access list grants full control to the user
// this process runs as and nobody else, and which takes no entries inherited
// from the directory. With `inheritable`, what is created inside the object
// (a directory's files and subdirectories) inherits that one entry. Not
// thread-safe.
class OwnerOnlyDescriptor {
 public:
  explicit OwnerOnlyDescriptor(bool inheritable = false);
  ~OwnerOnlyDescriptor();
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

  // 0, or the error code of the failed set-up.
  unsigned long error() const { return error_; }
  // The PSECURITY_DESCRIPTOR; null when error() is not 0.
  void* get() const { return descriptor_; }

 private:
  void* descriptor_ = nullptr;
  unsigned long error_ = 0;
};

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// "<context>: <reason>", where the reason is the system's text for the
// error code (as from GetLastError()) without its final period and line
// break, e.g. "open conf.ovpn: Access is denied".
std::string WindowsError(const std::string& context, unsigned long error_code);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_WIN32_UTIL_H_
