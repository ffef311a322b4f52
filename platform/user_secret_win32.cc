#include <windows.h>
// windows.h first: dpapi.h builds on its types.
#include <dpapi.h>

#include <string_view>
#include <utility>

#include "platform/user_secret.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

// What a protected value starts with, before the API's blob: a value stored
// before protection began never does, since a session token is printable
// text. (The blob's own header is no mark: it differs between Windows and
// Wine.)
constexpr std::string_view kMark("\0dpapi1\0", 8);

bool IsProtectedBlob(std::string_view stored) {
  return stored.size() > kMark.size() &&
         stored.substr(0, kMark.size()) == kMark;
}

DATA_BLOB BlobOf(std::string_view bytes) {
  // The API takes non-const pointers but only reads its input.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Moves the API's decrypted output into `*out` and frees it.
void Take(DATA_BLOB* result, std::string* out) {
  out->assign(reinterpret_cast<const char*>(result->pbData), result->cbData);
  // Nothing of the plain text stays in freed memory.
  ::SecureZeroMemory(result->pbData, result->cbData);
  ::LocalFree(result->pbData);
}

}  // namespace

bool ProtectsSecretsAtRest() { return true; }

std::string ProtectForUser(std::string_view plain, std::string* out) {
  DATA_BLOB in = BlobOf(plain);
  DATA_BLOB result{0, nullptr};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &result)) {
    return WindowsError("protect a value", ::GetLastError());
  }
  std::string sealed(kMark);
  sealed.append(reinterpret_cast<const char*>(result.pbData), result.cbData);
  ::LocalFree(result.pbData);
  *out = std::move(sealed);
  return "";
}

std::string UnprotectForUser(std::string_view stored, std::string* out) {
  if (!IsProtectedBlob(stored)) {
    out->assign(stored.data(), stored.size());
    return "";
  }
  DATA_BLOB in = BlobOf(stored.substr(kMark.size()));
  DATA_BLOB result{0, nullptr};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &result)) {
    return WindowsError("unprotect a value", ::GetLastError());
  }
  Take(&result, out);
  return "";
}

}  // namespace kavo::platform
