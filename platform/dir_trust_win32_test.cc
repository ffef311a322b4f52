// The access-list check of CheckDirectory on Windows. (Empty elsewhere: the
// POSIX check has its own tests.)
#ifdef _WIN32

#include <windows.h>
// windows.h first: aclapi.h and sddl.h build on its types.
#include <aclapi.h>
#include <sddl.h>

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
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"";
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size,
                             &size)) {
    return L"";
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(
          reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
          &text)) {
    return L"";
  }
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// How many entries the access list of `path` holds, or -1 when it has none
// or cannot be read.
int EntryCount(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return -1;
  }
  const int count = dacl == nullptr ? -1 : dacl->AceCount;
  ::LocalFree(descriptor);
  return count;
}

TEST(CheckDirectoryWin32Test, BroadWriteEntriesAreRefused) {
  const std::wstring self = SelfSid();
  ASSERT_FALSE(self.empty());
  const std::wstring owner = L"(A;OICI;FA;;;" + self + L")";
  struct Case {
    const char* name;
    std::wstring more_entries;  // after the owner's full control
    int entries;                // how many the list then holds
    DirectoryTrust want;
    const char* reason;
  };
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
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::wstring sddl = L"D:P" + owner + c.more_entries;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::wstring dir = std::wstring(temp) + L"kavo-trust-" +
                             std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(n++);
    const bool made = ::CreateDirectoryW(dir.c_str(), &attributes);
    ::LocalFree(descriptor);
    ASSERT_TRUE(made);
    const int entries = EntryCount(dir);
    DirectoryCheck check = CheckDirectory(Narrow(dir));
    ::RemoveDirectoryW(dir.c_str());
    if (entries != c.entries) {
      GTEST_SKIP() << "this system does not keep access lists as given";
    }
    EXPECT_EQ(check.trust, c.want);
    EXPECT_THAT(check.reason, HasSubstr(c.reason));
    if (c.want == DirectoryTrust::kUntrusted) {
      EXPECT_THAT(check.fix, HasSubstr("icacls \"" + Narrow(dir) + "\""));
    }
  }
}

}  // namespace
}  // namespace kavo::platform

#endif  // _WIN32
