#include <windows.h>
// windows.h first: aclapi.h builds on its types.
#include <aclapi.h>

#include "platform/dir_trust.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

// The accounts that stand for every user of the machine, with the SID
// string that icacls takes for them.
struct BroadAccount {
  WELL_KNOWN_SID_TYPE type;
  const char* name;
  const char* sid;
};
constexpr BroadAccount kBroadAccounts[] = {
    {WinWorldSid, "Everyone", "*S-1-1-0"},
    {WinBuiltinUsersSid, "Users", "*S-1-5-32-545"},
    {WinAuthenticatedUserSid, "Authenticated Users", "*S-1-5-11"},
};

// Rights on a directory that let their holder plant, replace or remove
// what is in it, or take the directory over.
constexpr ACCESS_MASK kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                     FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER;

}  // namespace

DirectoryCheck CheckDirectory(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(
      Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
      nullptr, &dacl, nullptr, &descriptor);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    return {DirectoryTrust::kMissing, "", ""};
  }
  if (rc != ERROR_SUCCESS) {
    return {DirectoryTrust::kUnknown,
            WindowsError("read the access list of " + path, rc), ""};
  }
  // `dacl` points into `descriptor`, which the call allocated.
  struct Free {
    PSECURITY_DESCRIPTOR d;
    ~Free() { ::LocalFree(d); }
  } free_descriptor{descriptor};

  if (dacl == nullptr) {
    return {DirectoryTrust::kUntrusted,
            "it has no access list, so every account can write to it",
            "give it an access list for this account only, or start the "
            "service in a directory of its own account"};
  }
  GENERIC_MAPPING file_mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                  FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries that only pass on to what is created inside grant nothing on
    // the directory itself. A broad allow entry is refused even where a deny
    // entry might take its right away again: such a list is one edit away
    // from open, and a clean one is easy to have.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &file_mapping);
    if ((mask & kWriteRights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const BroadAccount& account : kBroadAccounts) {
      if (::IsWellKnownSid(sid, account.type)) {
        return {DirectoryTrust::kUntrusted,
                std::string("its access list lets ") + account.name +
                    " write to it",
                std::string("icacls \"") + path + "\" /remove:g " +
                    account.sid +
                    ", or start the service in a directory of its own "
                    "account"};
      }
    }
  }
  return {DirectoryTrust::kTrusted, "", ""};
}

}  // namespace kavo::platform
