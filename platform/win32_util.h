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

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// "<context>: <reason>", where the reason is the system's text for the
// error code (as from GetLastError()) without its final period and line
// break, e.g. "open conf.ovpn: Access is denied".
std::string WindowsError(const std::string& context, unsigned long error_code);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_WIN32_UTIL_H_
