// The access-list checks of dir_trust.h on Windows. (Empty elsewhere: the
// POSIX check has its own tests.)
#ifdef _WIN32

#include <windows.h>
// windows.h first: aclapi.h and sddl.h build on its types.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dir_trust.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

using ::testing::HasSubstr;

// The SID of the account this test runs as, in SDDL's string form.
std::wstring SelfSid() {
  HANDLE raw = nullptr;
  // An empty string is the one failure signal of this function, and a real SID is never empty, so
  // callers test for emptiness before they build an access list or a PSID from it.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"";
  ScopedHandle token(raw);
  // The first query passes no buffer and is expected to fail. Its result is ignored because it is
  // made just to learn the needed size. If it sets no size, the buffer stays empty and the second
  // query fails.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size,
                             &size)) {
    return L"";
  }
  // The SID pointer inside TOKEN_USER points into the same buffer, so the buffer has to stay alive
  // until the SID has been turned into text.
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(
          reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
          &text)) {
    return L"";
  }
  // The text is copied first because the converted string belongs to the system's local heap and
  // is gone after LocalFree.
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// How many entries the access list of `path` holds, or -1 when it has none
// or cannot be read.
int EntryCount(const std::wstring& path) {
  // The list pointer that comes back points into the descriptor. That is why the descriptor alone
  // is freed, and why the count has to be read before that.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return -1;
  }
  // A missing list and an empty one mean opposite things to Windows: without a list everyone has
  // full access, with an empty one nobody is granted any. They stay apart here as -1 and 0.
  const int count = dacl == nullptr ? -1 : dacl->AceCount;
  ::LocalFree(descriptor);
  return count;
}

// Each case makes a real directory with a chosen access list and runs CheckDirectory on it, so
// reading the list from disk is covered as well as judging it. The second table test judges
// descriptors held in memory.
TEST(CheckDirectoryWin32Test, BroadWriteEntriesAreRefused) {
  const std::wstring self = SelfSid();
  ASSERT_FALSE(self.empty());
  // In SDDL this entry allows (A) full file access (FA) to this account and passes it on to files
  // and directories created inside (OICI).
  const std::wstring owner = L"(A;OICI;FA;;;" + self + L")";
  struct Case {
    const char* name;
    std::wstring more_entries;  // after the owner's full control
    // Compared with what EntryCount reads back, to find out whether the file system stored the
    // list as it was given.
    int entries;                // how many the list then holds
    DirectoryTrust want;
    // Matched as a substring, so the empty reason of a trusted case accepts any text.
    const char* reason;
  };
  // The same two letters can mean different things by position: WD as the last field is Everyone,
  // but as the rights field it is the right to change the access list. That right counts as
  // writing, since its holder can grant itself the rest. The mask 0x1200a9 is read and execute,
  // and 0x2 on a directory is the right to add files.
  const Case kCases[] = {
      {"owner only", L"", 1, DirectoryTrust::kTrusted, ""},
      {"everyone may read", L"(A;;0x1200a9;;;WD)", 2, DirectoryTrust::kTrusted,
       ""},
      {"everyone may write", L"(A;;FA;;;WD)", 2, DirectoryTrust::kUntrusted,
       "its access list lets Everyone write to it"},
      {"users may add files", L"(A;;0x2;;;BU)", 2, DirectoryTrust::kUntrusted,
       "lets Users write"},
      {"authenticated users by a generic right", L"(A;;GW;;;AU)", 2,
       DirectoryTrust::kUntrusted, "lets Authenticated Users write"},
      {"users may change the access list", L"(A;;WD;;;BU)", 2,
       DirectoryTrust::kUntrusted, "lets Users write"},
      // Passed on to what is created inside, not held on the directory.
      {"inherit only", L"(A;OICIIO;FA;;;WD)", 2, DirectoryTrust::kTrusted, ""},
  };
  // GetTempPathW may return a path of up to MAX_PATH + 1 characters. The path ends in a backslash,
  // so the directory name below is appended without a separator.
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The P marks the list as protected. Without it, inheritable entries of the temporary
    // directory would be added, the count would no longer match, and a case could be judged by
    // entries it does not name.
    const std::wstring sddl = L"D:P" + owner + c.more_entries;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // The process id keeps test processes running at the same time apart, and the counter does so
    // for the cases within one run.
    const std::wstring dir = std::wstring(temp) + L"kavo-trust-" +
                             std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(n++);
    // The result is kept in a variable so that the descriptor is freed before the assertion, which
    // leaves the test on failure.
    const bool made = ::CreateDirectoryW(dir.c_str(), &attributes);
    ::LocalFree(descriptor);
    ASSERT_TRUE(made);
    // Both results are taken while the directory exists and it is removed right after, so neither
    // a failed expectation nor the skip below leaves it behind.
    const int entries = EntryCount(dir);
    DirectoryCheck check = CheckDirectory(Narrow(dir), /*elevated=*/false);
    ::RemoveDirectoryW(dir.c_str());
    // A skip returns from the test body, so the cases after this one do not run. For example,
    // where a file system keeps no lists, the first case reads something other than 1 and ends the
    // test as skipped instead of failed.
    if (entries != c.entries) {
      GTEST_SKIP() << "this system does not keep access lists as given";
    }
    EXPECT_EQ(check.trust, c.want);
    EXPECT_THAT(check.reason, HasSubstr(c.reason));
    // Trusted cases make no claim about the fix. For refused ones the suggested command has to
    // name this very directory, in quotes so that a path with spaces stays one argument.
    if (c.want == DirectoryTrust::kUntrusted) {
      EXPECT_THAT(check.fix, HasSubstr("icacls \"" + Narrow(dir) + "\""));
    }
  }
}

// The SID of the account this test runs as, as a PSID the caller frees with
// LocalFree.
PSID SelfSidCopy() {
  // Going through the text form gives a SID with an allocation of its own. The binary SID that
  // SelfSid reads lies in a buffer that dies with that call.
  const std::wstring text = SelfSid();
  PSID sid = nullptr;
  if (text.empty() || !::ConvertStringSidToSidW(text.c_str(), &sid)) {
    return nullptr;
  }
  return sid;
}

std::wstring ReplaceAll(std::wstring text, const std::wstring& from,
                        const std::wstring& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again and the loop ends. The searched text must not be empty: it would match
  // at every position and the loop would go on forever.
  for (std::size_t at = text.find(from); at != std::wstring::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ReplaceAll(std::string text, const std::string& from,
                       const std::string& to) {
  // Same loop for narrow strings. The character type of the arguments picks the overload: wide for
  // SDDL, narrow for the expected messages.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// SDDL has two-letter names for accounts such as BA and SY but none for this one, so its SID is
// written out.
constexpr wchar_t kTi[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// This directory is not created by the tests here. The descriptor is handed over directly, and the
// path serves to check the commands in the fix.
constexpr char kPath[] = "C:\\kavo\\state";
// Has to repeat kPath exactly, in quotes, because the expected fixes are compared as whole
// strings.
constexpr char kFixPrefix[] = "icacls \"C:\\kavo\\state\"";

// The decision of the elevated rule, and of the rule before it, fed the
// security descriptor directly: "$SELF" in a case stands for this user's
// SID, "$TI" for TrustedInstaller's, "$FIX" for `icacls "<path>"`.
TEST(JudgeSecurityDescriptorTest, WhoMayWriteDecides) {
  // Handed to the judge so that it can recognise this account among owners and entries; the
  // expected texts then call it "this user".
  PSID self = SelfSidCopy();
  ASSERT_NE(self, nullptr);
  const std::wstring self_text = SelfSid();
  const std::string self_narrow = Narrow(self_text);
  // Unlike in the test above, reason and fix are compared in full after expansion, so a change of
  // wording in the judge needs a change here.
  struct Case {
    const char* name;
    const wchar_t* sddl;
    bool elevated;
    RightsThatCount rights;
    DirectoryTrust want;
    const char* reason;
    const char* fix;
  };
  // The two sets of rights differ on the same entry: generic write for Users is refused under
  // kAnyWrite but accepted under kReplace, because it includes adding files and directories but
  // neither deleting the directory nor deleting its children.
  constexpr auto kAny = RightsThatCount::kAnyWrite;
  constexpr auto kReplace = RightsThatCount::kReplace;
  constexpr auto kTrusted = DirectoryTrust::kTrusted;
  constexpr auto kUntrusted = DirectoryTrust::kUntrusted;
  // Writers are named in the order they are first met. In "several writers" the list runs Users,
  // Administrators, this user, Users again, Everyone; Administrators are allowed and the second
  // Users entry adds nothing, which leaves three names and three SIDs in one command. The profile
  // case has both a foreign owner and a foreign writer, and the writer is what gets reported. Its
  // entries are inherited (ID), so the fix first turns them into explicit ones with
  // /inheritance:d, since /remove:g does not take away inherited entries.
  const Case kCases[] = {
      // Elevated: administrators and the system alone.
      {"administrators' and the system's",
       L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, kAny, kTrusted, "",
       ""},
      {"owned by the system", L"O:SYD:P(A;;FA;;;SY)", true, kAny, kTrusted, "",
       ""},
      {"owned by TrustedInstaller",
       L"O:$TID:P(A;;FA;;;$TI)(A;;0x1301bf;;;SY)(A;;0x1301bf;;;BA)", true, kAny,
       kTrusted, "", ""},
      {"as Program Files is",
       L"O:$TID:PAI(A;;FA;;;$TI)(A;CIIO;GA;;;$TI)(A;;0x1301bf;;;SY)"
       L"(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
       L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)"
       L"(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)",
       true, kAny, kTrusted, "", ""},
      {"users may read and run", L"O:BAD:P(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true,
       kAny, kTrusted, "", ""},
      {"this user has full control", L"O:BAD:P(A;;FA;;;BA)(A;OICI;FA;;;$SELF)",
       true, kAny, kUntrusted,
       "its access list lets $SELF (this user) write to it",
       "$FIX /remove:g *$SELF"},
      {"as a user's profile is",
       L"O:$SELFD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;$SELF)",
       true, kAny, kUntrusted,
       "its access list lets $SELF (this user) write to it",
       "$FIX /inheritance:d /remove:g *$SELF"},
      {"users may add files", L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", true, kAny,
       kUntrusted, "its access list lets S-1-5-32-545 (Users) write to it",
       "$FIX /remove:g *S-1-5-32-545"},
      {"interactive users may append or add directories",
       L"O:BAD:P(A;;FA;;;BA)(A;;0x4;;;IU)", true, kAny, kUntrusted,
       "its access list lets S-1-5-4 (INTERACTIVE) write to it",
       "$FIX /remove:g *S-1-5-4"},
      {"authenticated users may write extended attributes",
       L"O:BAD:P(A;;FA;;;BA)(A;;0x10;;;AU)", true, kAny, kUntrusted,
       "its access list lets S-1-5-11 (Authenticated Users) write to it",
       "$FIX /remove:g *S-1-5-11"},
      {"everyone may write attributes", L"O:BAD:P(A;;FA;;;BA)(A;;0x100;;;WD)",
       true, kAny, kUntrusted,
       "its access list lets S-1-1-0 (Everyone) write to it",
       "$FIX /remove:g *S-1-1-0"},
      {"app packages may delete it", L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;AC)", true,
       kAny, kUntrusted,
       "its access list lets S-1-15-2-1 (ALL APPLICATION PACKAGES) write to "
       "it",
       "$FIX /remove:g *S-1-15-2-1"},
      {"an app package may delete children",
       L"O:BAD:P(A;;FA;;;BA)(A;;0x40;;;S-1-15-2-1-2-3-4-5-6-7)", true, kAny,
       kUntrusted,
       "its access list lets S-1-15-2-1-2-3-4-5-6-7 (an app package) write "
       "to it",
       "$FIX /remove:g *S-1-15-2-1-2-3-4-5-6-7"},
      {"CREATOR OWNER on the object itself", L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;CO)",
       true, kAny, kUntrusted,
       "its access list lets S-1-3-0 (CREATOR OWNER) write to it",
       "$FIX /remove:g *S-1-3-0"},
      {"this user may take it over", L"O:BAD:P(A;;FA;;;BA)(A;;WO;;;$SELF)",
       true, kAny, kUntrusted,
       "its access list lets $SELF (this user) write to it",
       "$FIX /remove:g *$SELF"},
      {"generic write", L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;BU)", true, kAny,
       kUntrusted, "its access list lets S-1-5-32-545 (Users) write to it",
       "$FIX /remove:g *S-1-5-32-545"},
      {"generic all", L"O:BAD:P(A;;FA;;;BA)(A;;GA;;;BU)", true, kAny,
       kUntrusted, "its access list lets S-1-5-32-545 (Users) write to it",
       "$FIX /remove:g *S-1-5-32-545"},
      {"maximum allowed", L"O:BAD:P(A;;FA;;;BA)(A;;0x2000000;;;BU)", true, kAny,
       kUntrusted, "its access list lets S-1-5-32-545 (Users) write to it",
       "$FIX /remove:g *S-1-5-32-545"},
      {"inherit only, passed on to what is created inside",
       L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;FA;;;BU)(A;OICIIO;FA;;;CO)", true, kAny,
       kTrusted, "", ""},
      {"a deny entry first does not excuse the allow entry",
       L"O:BAD:P(D;;FA;;;BU)(A;;FA;;;BA)(A;;FA;;;BU)", true, kAny, kUntrusted,
       "its access list lets S-1-5-32-545 (Users) write to it",
       "$FIX /remove:g *S-1-5-32-545"},
      {"several writers, each named once",
       L"O:BAD:P(A;;FA;;;BU)(A;;FA;;;BA)(A;;FA;;;$SELF)(A;;0x2;;;BU)"
       L"(A;;0x2;;;WD)",
       true, kAny, kUntrusted,
       "its access list lets S-1-5-32-545 (Users), $SELF (this user) and "
       "S-1-1-0 (Everyone) write to it",
       "$FIX /remove:g *S-1-5-32-545 *$SELF *S-1-1-0"},
      {"owned by this user", L"O:$SELFD:P(A;;FA;;;SY)(A;;FA;;;BA)", true, kAny,
       kUntrusted,
       "it belongs to $SELF (this user), not to SYSTEM, Administrators or "
       "TrustedInstaller",
       "$FIX /setowner *S-1-5-32-544"},
      {"owned by Users", L"O:BUD:P(A;;FA;;;SY)", true, kAny, kUntrusted,
       "it belongs to S-1-5-32-545 (Users), not to SYSTEM, Administrators or "
       "TrustedInstaller",
       "$FIX /setowner *S-1-5-32-544"},
      {"no access list", L"O:BAD:NO_ACCESS_CONTROL", true, kAny, kUntrusted,
       "it has no access list, so every account can write to it",
       "$FIX /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F "
       "*S-1-5-32-544:(OI)(CI)F"},
      // A directory above a file: adding names replaces nothing (every
      // user may create directories at the root of a drive); deleting
      // children does.
      {"above: users may add directories, as at a drive's root",
       L"O:$TID:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x4;;;AU)"
       L"(A;OICIIO;SDGXGWGR;;;AU)",
       true, kReplace, kTrusted, "", ""},
      {"above: generic write adds names only",
       L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;BU)", true, kReplace, kTrusted, "", ""},
      {"above: users may delete children", L"O:BAD:P(A;;FA;;;BA)(A;;0x40;;;BU)",
       true, kReplace, kUntrusted,
       "its access list lets S-1-5-32-545 (Users) delete or replace what it "
       "holds",
       "$FIX /remove:g *S-1-5-32-545"},
      {"above: this user may rename it", L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;$SELF)",
       true, kReplace, kUntrusted,
       "its access list lets $SELF (this user) delete or replace what it "
       "holds",
       "$FIX /remove:g *$SELF"},
      {"above: owned by this user", L"O:$SELFD:P(A;;FA;;;BA)", true, kReplace,
       kUntrusted,
       "it belongs to $SELF (this user), not to SYSTEM, Administrators or "
       "TrustedInstaller",
       "$FIX /setowner *S-1-5-32-544"},
      // Not elevated: the rule before, unchanged.
      {"not elevated: this user's", L"O:$SELFD:P(A;OICI;FA;;;$SELF)", false,
       kAny, kTrusted, "", ""},
      {"not elevated: users may write",
       L"O:$SELFD:P(A;;FA;;;$SELF)(A;;FA;;;BU)", false, kAny, kUntrusted,
       "its access list lets Users write to it",
       "$FIX /remove:g *S-1-5-32-545, or start the service in a directory of "
       "its own account"},
      {"not elevated: extended attributes are not counted",
       L"O:$SELFD:P(A;;FA;;;$SELF)(A;;0x10;;;BU)", false, kAny, kTrusted, "",
       ""},
      {"not elevated: no access list", L"O:$SELFD:NO_ACCESS_CONTROL", false,
       kAny, kUntrusted,
       "it has no access list, so every account can write to it",
       "give it an access list for this account only, or start the service "
       "in a directory of its own account"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A placeholder may stand directly before the next SDDL part: "O:$SELFD:P" becomes the owner's
    // SID followed by "D:P". Neither SID text contains a placeholder, so the order of the two
    // replacements does not matter.
    const std::wstring sddl =
        ReplaceAll(ReplaceAll(c.sddl, L"$SELF", self_text), L"$TI", kTi);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << Narrow(sddl);
    // Wine reads "NO_ACCESS_CONTROL" as an empty list (which grants
    // nothing) where Windows gives no list at all: the owner is kept and
    // the list taken away by hand.
    SECURITY_DESCRIPTOR no_list;
    // Points at the parsed descriptor unless the case asks for no list. The replacement is
    // declared outside the branch because it has to live until the call below.
    const void* judged = descriptor;
    if (sddl.find(L"NO_ACCESS_CONTROL") != std::wstring::npos) {
      // The owner pointer refers to memory inside the parsed descriptor, and the hand-made
      // descriptor stores the pointer, not a copy. The parsed one may therefore be freed only
      // after the judgement.
      PSID owner = nullptr;
      BOOL defaulted = FALSE;
      ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
      ASSERT_TRUE(::InitializeSecurityDescriptor(&no_list,
                                                 SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(::SetSecurityDescriptorOwner(&no_list, owner, FALSE));
      // TRUE with a null pointer says that a list is present but null, which Windows treats as
      // full access for everyone.
      ASSERT_TRUE(::SetSecurityDescriptorDacl(&no_list, TRUE, nullptr, FALSE));
      judged = &no_list;
    }
    // All cases of this table are judged as directories, which is why the fix for a missing list
    // carries the inheritance flags (OI)(CI).
    DirectoryCheck check = JudgeSecurityDescriptor(
        kPath, judged, self, /*is_directory=*/true, c.rights, c.elevated);
    ::LocalFree(descriptor);
    // The expected texts get the same treatment as the SDDL, with the SID in its narrow form and
    // the command prefix filled in.
    auto expand = [&](const char* text) {
      return ReplaceAll(ReplaceAll(text, "$SELF", self_narrow), "$FIX",
                        kFixPrefix);
    };
    EXPECT_EQ(check.trust, c.want);
    EXPECT_EQ(check.reason, expand(c.reason));
    EXPECT_EQ(check.fix, expand(c.fix));
  }
  ::LocalFree(self);
}

// A conditional (callback) allow entry grants whenever its condition holds,
// which the user may arrange: it counts as granting. SDDL parsers differ in
// conditional expressions, so the entry is built by hand.
TEST(JudgeSecurityDescriptorTest, ConditionalEntriesCountAsGranting) {
  // These are Users and Administrators, the accounts written as BU and BA in the table above.
  PSID users = nullptr;
  PSID admins = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users));
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-544", &admins));
  const DWORD sid_size = ::GetLengthSid(users);
  // The condition's bytes follow the SID; "artx" and padding stand for an
  // expression, which the check does not evaluate.
  const unsigned char condition[] = {'a', 'r', 't', 'x', 0, 0, 0, 0};
  // An entry is laid out as header, mask, SID, then condition. Here that is 4 + 4 + 16 + 8 = 32
  // bytes: a SID with two sub-authorities such as 32 and 545 takes 8 + 2 * 4. The condition is
  // padded to 8 bytes because the size of an entry has to be a multiple of 4.
  const DWORD ace_size =
      sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sid_size + sizeof(condition);
  std::vector<unsigned char> ace(ace_size);
  auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
  // This type is what sets the entry apart from a plain allow entry; code that looks for
  // ACCESS_ALLOWED_ACE_TYPE alone would pass over it.
  header->AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  header->AceFlags = 0;
  header->AceSize = static_cast<WORD>(ace_size);
  const ACCESS_MASK mask = FILE_GENERIC_WRITE;
  std::memcpy(ace.data() + sizeof(ACE_HEADER), &mask, sizeof(mask));
  ::CopySid(sid_size, ace.data() + sizeof(ACE_HEADER) + sizeof(ACCESS_MASK),
            users);
  std::memcpy(ace.data() + sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sid_size,
              condition, sizeof(condition));

  // Far more than the two entries need. Adding an entry fails when the list has no room left, so
  // the size has to grow if many more are added.
  std::vector<unsigned char> acl_buffer(1024);
  auto* acl = reinterpret_cast<PACL>(acl_buffer.data());
  ASSERT_TRUE(::InitializeAcl(acl, acl_buffer.size(), ACL_REVISION_DS));
  // Full access for Administrators is acceptable to the elevated rule, so it cannot be the cause
  // of the refusal expected below.
  ASSERT_TRUE(
      ::AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, admins));
  // MAXDWORD as the position appends the entry at the end of the list, after the one for
  // Administrators.
  ASSERT_TRUE(::AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace.data(), ace_size));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(
      ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // An accepted owner leaves the conditional entry as the sole ground for refusal. The descriptor
  // stores pointers to this SID and to the list, so the SIDs are freed only after the last
  // judgement.
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&sd, admins, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));

  // No SID for this user is given, and the object is judged as a file, not a directory.
  DirectoryCheck elevated = JudgeSecurityDescriptor(
      kPath, &sd, nullptr, false, RightsThatCount::kAnyWrite, true);
  EXPECT_EQ(elevated.trust, DirectoryTrust::kUntrusted);
  EXPECT_EQ(elevated.reason,
            "its access list lets S-1-5-32-545 (Users) write to it");
  EXPECT_EQ(elevated.fix, std::string(kFixPrefix) + " /remove:g *S-1-5-32-545");
  // A file's fix grants without inheritance flags.
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, FALSE, nullptr, FALSE));
  // With the list marked as absent, the same descriptor takes the path for a missing list. The
  // grants read "*S-1-5-18:F", where the table's directory case expects "*S-1-5-18:(OI)(CI)F", as
  // a file has nothing to pass entries on to.
  EXPECT_EQ(JudgeSecurityDescriptor(kPath, &sd, nullptr, false,
                                    RightsThatCount::kAnyWrite, true)
                .fix,
            std::string(kFixPrefix) +
                " /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F");
  ::LocalFree(users);
  ::LocalFree(admins);
}

TEST(ProgramThatWouldRunWin32Test, AddsTheExtensionAsTheStartDoes) {
  // The vector starts with an old entry to show that the call empties it and does not merely leave
  // it alone or append.
  std::vector<std::string> before{"stale"};
  EXPECT_EQ(ProgramThatWouldRun("C:\\vpn\\tunnel", &before),
            "C:\\vpn\\tunnel.exe");
  EXPECT_TRUE(before.empty());
  // The dot in "v.1" belongs to a directory, so the name still counts as having no extension. This
  // call also shows that the second argument may be null.
  EXPECT_EQ(ProgramThatWouldRun("C:\\v.1\\tunnel", nullptr),
            "C:\\v.1\\tunnel.exe");
  // A name that already has an extension is kept, even when it is not .exe.
  EXPECT_EQ(ProgramThatWouldRun("C:\\vpn\\tunnel.com", nullptr),
            "C:\\vpn\\tunnel.com");
}

}  // namespace
}  // namespace kavo::platform

#endif  // _WIN32
