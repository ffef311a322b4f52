// The Windows rules of dir_trust.h. Elevated, the whole access list is
// judged: the service runs with the user's own SID in its token, beside the
// user's unelevated programs, so every SID but those of the system and the
// administrators stands for somebody who must not write.
//
// The rights that count (kAnyWrite), and why:
// - FILE_WRITE_DATA/ADD_FILE, FILE_APPEND_DATA/ADD_SUBDIRECTORY: change the
//   file, or plant names in the directory (db/, a planted library beside the
//   tunnel program, a certificate appended to the CA file).
// - FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES: neither changes the bytes, but both
//   change what other parts of the system believe about the file (extended
//   attributes that some loaders and subsystems read; the read-only and
//   system attributes, time stamps). No clean administrator's list grants
//   them to others, so counting them refuses nothing that is in use.
// - DELETE, FILE_DELETE_CHILD: rename or remove the object, or any entry of
//   the directory whatever the entry's own list says; a new one takes its
//   place.
// - WRITE_DAC, WRITE_OWNER: grant oneself everything.
// - GENERIC_WRITE, GENERIC_ALL: map to the above. MAXIMUM_ALLOWED in an
//   entry's mask is a request flag that grants nothing by itself, but an
//   entry that carries it was written to mean "everything": counted.
// Not counted: reading, executing, READ_CONTROL, SYNCHRONIZE, and
// ACCESS_SYSTEM_SECURITY (which needs a privilege whatever the list says).
//
// Entries: allowed and allowed-callback (conditional) entries, plain and
// object forms, count whatever their condition (a condition the user can
// satisfy is no boundary). Inherit-only entries do not take part in the
// access check of the object itself; they only pass on to what is created
// inside, which the service creates with lists of its own (file.h,
// private_dir.h) and which are judged themselves where they already exist.
// Deny entries are ignored: a list whose allow entry is only cancelled by
// a deny entry is one edit away from open, and a clean list is easy to
// have. An allow-type entry of a kind not known here is refused.
//
// The directories above a file (kReplace): replacing the file needs DELETE
// on the file or FILE_DELETE_CHILD on its directory, and then a name may be
// added there; renaming a directory on the way needs DELETE on it or
// FILE_DELETE_CHILD on its own parent. So the file's DELETE and every
// ancestor's DELETE, FILE_DELETE_CHILD, WRITE_DAC and WRITE_OWNER (and the
// owner, who may always change the list) are judged; adding names is not,
// since every user may create directories at the root of a drive and a new
// name replaces nothing. What remains: a directory's hard links and a
// volume mounted over a directory on the way are not examined, and what a
// program loads from elsewhere than its own directory is its own affair.
#include <windows.h>
// windows.h first: aclapi.h and sddl.h build on its types.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "platform/dir_trust.h"
#include "platform/win32_util.h"

namespace kavo::platform {

namespace {

// The accounts that stand for every user of the machine, with the SID
// string that icacls takes for them (the rule when not elevated).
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
// what is in it, or take the directory over (the rule when not elevated).
constexpr ACCESS_MASK kBroadWriteRights =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
    WRITE_DAC | WRITE_OWNER;

// Elevated: see the top of this file.
constexpr ACCESS_MASK kAnyWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
    FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
    GENERIC_ALL | MAXIMUM_ALLOWED;
constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                       WRITE_OWNER | GENERIC_ALL |
                                       MAXIMUM_ALLOWED;

// The accounts an elevated service trusts: they are the system, or need an
// elevated token (the Administrators SID is deny-only in the user's
// unelevated one).
struct Named {
  const char* sid;
  const char* name;
};
constexpr Named kTrusted[] = {
    {"S-1-5-18", "SYSTEM"},
    {"S-1-5-32-544", "Administrators"},
    {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
     "TrustedInstaller"},
};
// Names for the texts; the SID alone is what counts.
constexpr Named kWellKnown[] = {
    {"S-1-1-0", "Everyone"},
    {"S-1-2-0", "LOCAL"},
    {"S-1-3-0", "CREATOR OWNER"},
    {"S-1-3-1", "CREATOR GROUP"},
    {"S-1-3-4", "OWNER RIGHTS"},
    {"S-1-5-2", "NETWORK"},
    {"S-1-5-4", "INTERACTIVE"},
    {"S-1-5-6", "SERVICE"},
    {"S-1-5-7", "ANONYMOUS LOGON"},
    {"S-1-5-11", "Authenticated Users"},
    {"S-1-5-19", "LOCAL SERVICE"},
    {"S-1-5-20", "NETWORK SERVICE"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
    {"S-1-5-32-547", "Power Users"},
    {"S-1-5-32-551", "Backup Operators"},
    {"S-1-5-32-555", "Remote Desktop Users"},
    {"S-1-15-2-1", "ALL APPLICATION PACKAGES"},
    {"S-1-15-2-2", "ALL RESTRICTED APPLICATION PACKAGES"},
};

std::string SidString(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  ::LocalFree(text);
  return out;
}

bool IsTrusted(const std::string& sid) {
  for (const Named& t : kTrusted) {
    if (sid == t.sid) return true;
  }
  return false;
}

// "S-1-5-32-545 (Users)", "S-1-5-21-...-1001 (this user)", or the SID.
std::string Describe(const std::string& sid, const std::string& self) {
  if (!self.empty() && sid == self) return sid + " (this user)";
  for (const Named& n : kWellKnown) {
    if (sid == n.sid) return sid + " (" + n.name + ")";
  }
  for (const Named& n : kTrusted) {
    if (sid == n.sid) return sid + " (" + n.name + ")";
  }
  if (sid.starts_with("S-1-15-2-")) return sid + " (an app package)";
  if (sid.starts_with("S-1-15-3-")) return sid + " (a capability)";
  if (sid.starts_with("S-1-5-5-")) return sid + " (a logon session)";
  return sid;
}

// The mask and SID of an allow entry (plain, callback or object form), or
// false for any other entry. `known` is false for an allow-type entry whose
// layout is not known here.
bool AllowEntry(const ACE_HEADER* header, ACCESS_MASK* mask, PSID* sid,
                bool* known) {
  *known = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // Same layout up to the SID; the callback form's condition follows it.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      *mask = ace->Mask;
      *sid = const_cast<DWORD*>(&ace->SidStart);
      return true;
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // Header, mask, flags, then each GUID only when its flag says so.
      DWORD flags = 0;
      std::memcpy(mask, bytes + sizeof(ACE_HEADER), sizeof(ACCESS_MASK));
      std::memcpy(&flags, bytes + sizeof(ACE_HEADER) + sizeof(ACCESS_MASK),
                  sizeof(DWORD));
      std::size_t offset =
          sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sizeof(DWORD);
      if (flags & ACE_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      if (flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      if (offset + 8 > header->AceSize) {
        *known = false;
        return true;
      }
      *sid = const_cast<unsigned char*>(bytes + offset);
      return true;
    }
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      *known = false;
      return true;
    default:
      // Deny entries, and the audit, alarm, label and attribute kinds that
      // grant nothing.
      return false;
  }
}

std::string JoinSids(const std::vector<std::string>& items,
                     const char* separator, const char* last) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last : separator;
    out += items[i];
  }
  return out;
}

DirectoryCheck JudgeBroadEntries(const std::string& path, PACL dacl) {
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
    if ((mask & kBroadWriteRights) == 0) continue;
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

// The SID of this process's user as a string, or "" when unknown.
std::string SelfSidString() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                                          size, &size)) {
    return "";
  }
  return SidString(
      reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// The owner and access list of `path` itself, for the elevated rule: opened
// without following a reparse point, which is refused.
struct Examined {
  DirectoryCheck failure;  // kTrusted when `descriptor` holds the answer
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool is_directory = false;
  ~Examined() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
};

void Examine(const std::string& path, Examined* out) {
  ScopedHandle handle(::CreateFileW(
      Widen(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!handle.is_valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      out->failure = {DirectoryTrust::kMissing, "", ""};
    } else {
      out->failure = {DirectoryTrust::kUnknown,
                      WindowsError("open " + path, error), ""};
    }
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    out->failure = {
        DirectoryTrust::kUnknown,
        WindowsError("read the attributes of " + path, ::GetLastError()), ""};
    return;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out->failure = {DirectoryTrust::kUntrusted,
                    "it is a link (a reparse point), which this check does "
                    "not follow",
                    "name the file or directory it leads to instead"};
    return;
  }
  out->is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const DWORD rc =
      ::GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, &out->descriptor);
  if (rc != ERROR_SUCCESS) {
    out->failure = {DirectoryTrust::kUnknown,
                    WindowsError("read the access list of " + path, rc), ""};
  }
}

DirectoryCheck CheckObjectElevated(const std::string& path,
                                   RightsThatCount rights) {
  Examined examined;
  Examine(path, &examined);
  if (examined.failure.trust != DirectoryTrust::kTrusted) {
    return examined.failure;
  }
  const std::string self = SelfSidString();
  PSID self_sid = nullptr;
  if (!self.empty()) ::ConvertStringSidToSidA(self.c_str(), &self_sid);
  DirectoryCheck check = JudgeSecurityDescriptor(
      path, examined.descriptor, self_sid, examined.is_directory, rights,
      /*elevated=*/true);
  if (self_sid != nullptr) ::LocalFree(self_sid);
  return check;
}

DirectoryCheck CheckObjectNotElevated(const std::string& path) {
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
  DirectoryCheck check =
      JudgeSecurityDescriptor(path, descriptor, nullptr, true,
                              RightsThatCount::kAnyWrite, /*elevated=*/false);
  ::LocalFree(descriptor);
  return check;
}

}  // namespace

DirectoryCheck JudgeSecurityDescriptor(const std::string& path,
                                       const void* descriptor,
                                       const void* self_sid, bool is_directory,
                                       RightsThatCount rights, bool elevated) {
  auto* sd = const_cast<void*>(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return {DirectoryTrust::kUnknown,
            WindowsError("read the access list of " + path, ::GetLastError()),
            ""};
  }
  if (!elevated) {
    if (!present || dacl == nullptr) {
      return {DirectoryTrust::kUntrusted,
              "it has no access list, so every account can write to it",
              "give it an access list for this account only, or start the "
              "service in a directory of its own account"};
    }
    return JudgeBroadEntries(path, dacl);
  }

  const std::string self =
      self_sid != nullptr ? SidString(const_cast<void*>(self_sid)) : "";
  const std::string quoted = "icacls \"" + path + "\"";
  if (!present || dacl == nullptr) {
    const char* inherit = is_directory ? ":(OI)(CI)F" : ":F";
    return {DirectoryTrust::kUntrusted,
            "it has no access list, so every account can write to it",
            quoted + " /inheritance:r /grant:r *S-1-5-18" + inherit +
                " *S-1-5-32-544" + inherit};
  }
  const ACCESS_MASK counted =
      rights == RightsThatCount::kAnyWrite ? kAnyWriteRights : kReplaceRights;
  GENERIC_MAPPING file_mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                  FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  std::vector<std::string> writers;  // described, in list order, once each
  std::vector<std::string> writer_sids;
  bool inherited = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      return {DirectoryTrust::kUnknown,
              WindowsError("read entry " + std::to_string(i) +
                               " of the access list of " + path,
                           ::GetLastError()),
              ""};
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
    bool known = true;
    if (!AllowEntry(header, &mask, &sid, &known)) continue;
    if (!known) {
      return {DirectoryTrust::kUntrusted,
              "its access list holds an allow entry of a kind this check "
              "cannot read (type " +
                  std::to_string(header->AceType) + ", entry " +
                  std::to_string(i + 1) + ")",
              "remove that entry (" + quoted +
                  " lists the entries), or reset the list to one that "
                  "grants only SYSTEM and Administrators"};
    }
    ACCESS_MASK mapped = mask;
    ::MapGenericMask(&mapped, &file_mapping);
    if (((mask | mapped) & counted) == 0) continue;
    const std::string sid_text = SidString(sid);
    if (IsTrusted(sid_text)) continue;
    bool seen = false;
    for (const std::string& s : writer_sids) seen = seen || s == sid_text;
    if (!seen) {
      writer_sids.push_back(sid_text);
      writers.push_back(Describe(sid_text, self));
    }
    inherited = inherited || (header->AceFlags & INHERITED_ACE) != 0;
  }
  if (!writers.empty()) {
    std::vector<std::string> star;
    for (const std::string& s : writer_sids) star.push_back("*" + s);
    const std::string what = rights == RightsThatCount::kAnyWrite
                                 ? " write to it"
                                 : " delete or replace what it holds";
    // An inherited entry cannot be removed while the object inherits:
    // copying the inherited entries first makes them removable.
    return {DirectoryTrust::kUntrusted,
            "its access list lets " + JoinSids(writers, ", ", " and ") + what,
            quoted + (inherited ? " /inheritance:d" : "") + " /remove:g " +
                JoinSids(star, " ", " ")};
  }

  PSID owner = nullptr;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
    return {DirectoryTrust::kUnknown,
            WindowsError("read the owner of " + path, ::GetLastError()), ""};
  }
  // The owner may always rewrite the access list.
  if (owner == nullptr) {
    return {DirectoryTrust::kUntrusted, "it has no owner",
            quoted + " /setowner *S-1-5-32-544"};
  }
  const std::string owner_text = SidString(owner);
  if (!IsTrusted(owner_text)) {
    return {DirectoryTrust::kUntrusted,
            "it belongs to " + Describe(owner_text, self) +
                ", not to SYSTEM, Administrators or TrustedInstaller",
            quoted + " /setowner *S-1-5-32-544"};
  }
  return {DirectoryTrust::kTrusted, "", ""};
}

DirectoryCheck CheckDirectory(const std::string& path, bool elevated) {
  return elevated ? CheckObjectElevated(path, RightsThatCount::kAnyWrite)
                  : CheckObjectNotElevated(path);
}

DirectoryCheck CheckFile(const std::string& path, bool elevated) {
  return elevated ? CheckObjectElevated(path, RightsThatCount::kAnyWrite)
                  : CheckObjectNotElevated(path);
}

DirectoryCheck CheckFileAndDirectoriesAbove(const std::string& path,
                                            FileUse use, bool elevated) {
  if (!elevated) return {DirectoryTrust::kTrusted, "", ""};
  const std::wstring wide = Widen(path);
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD got =
      size == 0 ? 0
                : ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) {
    return {DirectoryTrust::kUnknown,
            WindowsError("make a full path of " + path, ::GetLastError()), ""};
  }
  full.resize(got);

  DirectoryCheck file =
      CheckObjectElevated(Narrow(full), RightsThatCount::kAnyWrite);
  if (file.trust != DirectoryTrust::kTrusted &&
      file.trust != DirectoryTrust::kMissing) {
    return file;
  }
  // Every directory above, nearest first, up to the root of the drive or
  // share (C:\ or \\server\share\), whose own name cannot be replaced.
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  std::size_t root = 0;
  if (full.size() >= 3 && full[1] == L':' && separator(full[2])) {
    root = 3;
  } else if (full.size() >= 2 && separator(full[0]) && separator(full[1])) {
    int seen = 2;
    root = full.size();
    for (std::size_t i = 2; i < full.size(); ++i) {
      if (separator(full[i]) && ++seen == 4) {
        root = i + 1;
        break;
      }
    }
  }
  std::vector<std::wstring> above;
  for (std::size_t i = full.size(); i-- > root;) {
    if (separator(full[i]) && i > 0 && !separator(full[i - 1])) {
      above.push_back(full.substr(0, i));
    }
  }
  if (root > 0) above.push_back(full.substr(0, root));
  for (std::size_t i = 0; i < above.size(); ++i) {
    const std::string name = Narrow(above[i]);
    const RightsThatCount rights = use == FileUse::kRun && i == 0
                                       ? RightsThatCount::kAnyWrite
                                       : RightsThatCount::kReplace;
    DirectoryCheck check = CheckObjectElevated(name, rights);
    // A missing directory holds no file either; the first one that exists
    // decides who could make it.
    if (check.trust == DirectoryTrust::kMissing ||
        check.trust == DirectoryTrust::kTrusted) {
      continue;
    }
    if (check.trust == DirectoryTrust::kUntrusted) {
      check.reason = "the directory " + name + " above it: " + check.reason;
    }
    return check;
  }
  return file;
}

std::string ProgramThatWouldRun(const std::string& name,
                                std::vector<std::string>* searched_before) {
  if (searched_before != nullptr) searched_before->clear();
  // As platform::Process::Start names the file: ".exe" added to a file name
  // without extension; no search.
  const std::size_t slash = name.find_last_of("\\/");
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return name + ".exe";
  }
  return name;
}

}  // namespace kavo::platform
