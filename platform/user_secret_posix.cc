/*
 * Copies the bytes unchanged both ways, embedded NULs included, and returns the empty text, as no
 * step reports failure.
 */
#include "platform/user_secret.h"

namespace kavo::platform {

bool ProtectsSecretsAtRest() { return false; }

std::string ProtectForUser(std::string_view plain, std::string* out) {
  out->assign(plain.data(), plain.size());
  return "";
}

std::string UnprotectForUser(std::string_view stored, std::string* out) {
  out->assign(stored.data(), stored.size());
  return "";
}

}  // namespace kavo::platform
