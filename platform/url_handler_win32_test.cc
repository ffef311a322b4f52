// On Windows the URL handler, and every other program, is started by its full
// path: a rundll32.exe planted in the working directory never runs. An
// elevated service starts it only with the desktop user's token, never its
// own; the decision is tested here with an injected elevation answer and
// token source.
//
// What Wine shows: it has no elevation and no separate security contexts,
// and its CreateProcessWithTokenW starts the program like CreateProcessW,
// with the caller's own token, whatever the token given. So these tests
// show which way the start goes and what it hands the child (no handle, the
// user's own environment), not that the child runs unelevated; only a real
// Windows machine shows that.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/test_temp_dir.h"
#include "platform/url_handler.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::wstring SystemDirectory() {
  wchar_t dir[MAX_PATH + 1];
  const UINT length = ::GetSystemDirectoryW(dir, MAX_PATH + 1);
  EXPECT_GT(length, 0u);
  return std::wstring(dir, length);
}

// The image file of the running process `pid`, or "" when unknown.
std::wstring ImageOf(int pid) {
  ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(pid)));
  if (!process.is_valid()) return L"";
  wchar_t image[MAX_PATH + 1];
  DWORD size = MAX_PATH + 1;
  if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) return L"";
  return std::wstring(image, size);
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()),
                                b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// A directory with a copy of rundll32.exe in it, made the working directory
// for the life of the object: where a search would look before the system
// directory.
class PlantedWorkingDirectory {
 public:
  PlantedWorkingDirectory() : old_(std::filesystem::current_path()) {
    planted_ = Widen(dir_.Path("rundll32.exe"));
    EXPECT_TRUE(::CopyFileW((SystemDirectory() + L"\\rundll32.exe").c_str(),
                            planted_.c_str(), FALSE));
    std::filesystem::current_path(dir_.path());
  }
  ~PlantedWorkingDirectory() { std::filesystem::current_path(old_); }

  const std::wstring& planted() const { return planted_; }

 private:
  TestTempDir dir_;
  std::filesystem::path old_;
  std::wstring planted_;
};

TEST(UrlHandlerWin32Test, IsRundll32InTheSystemDirectory) {
  std::string handler;
  ASSERT_EQ(FindUrlHandler(&handler), "");
  EXPECT_TRUE(SamePath(Widen(handler), SystemDirectory() + L"\\rundll32.exe"))
      << handler;
}

TEST(UrlHandlerWin32Test, APlantedCopyInTheWorkingDirectoryIsNotWhatRuns) {
  PlantedWorkingDirectory planted;
  std::string handler;
  ASSERT_EQ(FindUrlHandler(&handler), "");
  StartResult started =
      Process::Start(handler, {}, ChildOutput::kDiscard, ChildTree::kLoose);
  ASSERT_NE(started.process, nullptr) << started.error;
  const std::wstring image = ImageOf(started.process->pid());
  (void)started.process->Terminate();
  (void)started.process->WaitFor(std::chrono::seconds(30));
  ASSERT_NE(image, L"") << "the started process could not be examined";
  EXPECT_TRUE(SamePath(image, Widen(handler))) << Narrow(image);
  EXPECT_FALSE(SamePath(image, planted.planted())) << Narrow(image);
}

// A primary token of this process, as a token source hands one over. The
// real source (DesktopUserToken) takes the shell's; a test cannot count on a
// shell, and under Wine every token starts the same anyway.
UserTokenResult OwnPrimaryToken() {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, &own)) {
    return {nullptr, WindowsError("open own token", ::GetLastError())};
  }
  ScopedHandle held(own);
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(held.get(),
                          TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary,
                          &primary)) {
    return {nullptr, WindowsError("copy own token", ::GetLastError())};
  }
  return {std::shared_ptr<void>(primary, ::CloseHandle), ""};
}

// Whether this process may call CreateProcessWithTokenW at all: it needs
// SeImpersonatePrivilege (an elevated administrator has it, a plain user
// does not).
bool HoldsImpersonatePrivilege() {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) {
    return false;
  }
  ScopedHandle held(own);
  PRIVILEGE_SET check{};
  check.PrivilegeCount = 1;
  check.Control = PRIVILEGE_SET_ALL_NECESSARY;
  if (!::LookupPrivilegeValueW(nullptr, L"SeImpersonatePrivilege",
                               &check.Privilege[0].Luid)) {
    return false;
  }
  BOOL held_privilege = FALSE;
  return ::PrivilegeCheck(held.get(), &check, &held_privilege) &&
         held_privilege;
}

constexpr char kNoImpersonation[] =
    "CreateProcessWithTokenW needs SeImpersonatePrivilege, which this test "
    "process does not hold (run it elevated)";

// Nothing is searched for: a name that is not a full path is refused, so a
// program planted where a search would look first never runs; with a token
// as without.
TEST(ProcessWin32Test, ANameThatIsNotAFullPathIsRefusedWithoutASearch) {
  PlantedWorkingDirectory planted;
  UserTokenResult token = OwnPrimaryToken();
  ASSERT_NE(token.token, nullptr) << token.error;
  const char* const names[] = {
      "rundll32",   "rundll32.exe",   ".\\rundll32.exe",
      "sub\\x.exe", "C:rundll32.exe", "\\windows\\system32\\rundll32.exe",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    for (bool with_token : {false, true}) {
      StartResult started =
          with_token ? Process::StartWithToken(token.token.get(), name, {},
                                               ChildTree::kLoose)
                     : Process::Start(name, {}, ChildOutput::kDiscard,
                                      ChildTree::kLoose);
      EXPECT_EQ(started.process, nullptr);
      EXPECT_THAT(started.error, HasSubstr(std::string("start ") + name +
                                           ": not a full path"));
    }
  }
}

TEST(ProcessWin32Test, StartWithTokenRefusesAMissingToken) {
  const std::string program = Narrow(SystemDirectory() + L"\\hostname.exe");
  StartResult started =
      Process::StartWithToken(nullptr, program, {}, ChildTree::kLoose);
  EXPECT_EQ(started.process, nullptr);
  EXPECT_EQ(started.error, "start " + program + ": no token to start it with");
}

// A child started with a token gets the environment of the token's user, not
// the service's: the service's variables (its configuration, its temporary
// directory) do not cross into a program of another security context. And
// a bound child's end, exit code included, is reported as with Start.
TEST(ProcessWin32Test, StartWithTokenGivesTheUsersEnvironmentNotTheServices) {
  if (!HoldsImpersonatePrivilege()) GTEST_SKIP() << kNoImpersonation;
  UserTokenResult token = OwnPrimaryToken();
  ASSERT_NE(token.token, nullptr) << token.error;
  TestTempDir dir;
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KAVO_SERVICE_ONLY", L"secret-ish"));
  const std::string cmd = Narrow(SystemDirectory() + L"\\cmd.exe");
  auto run = [&](bool with_token, const std::string& out) {
    // "set" lists the environment into `out`; the exit code shows that the
    // bound child's status arrives.
    std::vector<std::string> args = {"/c", "set", ">", out, "&", "exit", "7"};
    StartResult started = with_token
                              ? Process::StartWithToken(token.token.get(), cmd,
                                                        args, ChildTree::kBound)
                              : Process::Start(cmd, args, ChildOutput::kDiscard,
                                               ChildTree::kBound);
    if (started.process == nullptr) {
      ADD_FAILURE() << started.error;
      return;
    }
    std::optional<ExitStatus> status =
        started.process->WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 7) << status->ToString();
  };
  run(false, dir.Path("own.txt"));
  run(true, dir.Path("user.txt"));
  ::SetEnvironmentVariableW(L"KAVO_SERVICE_ONLY", nullptr);
  const std::string own = ReadTestFile(dir.Path("own.txt"));
  const std::string user = ReadTestFile(dir.Path("user.txt"));
  // The service's own start passes its environment on: the check below
  // would see a leak.
  EXPECT_THAT(own, HasSubstr("KAVO_SERVICE_ONLY=secret-ish"));
  EXPECT_THAT(user, Not(HasSubstr("KAVO_SERVICE_ONLY")));
  EXPECT_THAT(user, HasSubstr("SystemRoot="))
      << "the user's environment is a full one";
}

// The decision of an elevated service: the handler runs with the desktop
// user's token or not at all; a service that is not elevated starts it as
// any child. The handler here is a harmless program of the system
// directory, so that no browser opens.
TEST(UrlHandlerWin32Test, ElevatedStartsOnlyWithTheDesktopUsersToken) {
  const std::string harmless = Narrow(SystemDirectory() + L"\\hostname.exe");
  enum class Source { kToken, kFails, kEmptyAnswer, kNone };
  struct Case {
    const char* name;
    bool elevated;
    Source source;
    UrlHandlerResult::Code code;
    bool as_desktop_user;
    int asked;
    const char* error;
  } const cases[] = {
      {"not elevated: the service's own start, no token asked", false,
       Source::kToken, UrlHandlerResult::Code::kStarted, false, 0, ""},
      {"not elevated, no token to be had: started all the same", false,
       Source::kFails, UrlHandlerResult::Code::kStarted, false, 0, ""},
      {"elevated with the user's token: started with it", true, Source::kToken,
       UrlHandlerResult::Code::kStarted, true, 1, ""},
      {"elevated without a token: nothing started", true, Source::kFails,
       UrlHandlerResult::Code::kNoDesktopUser, false, 1,
       "find the desktop user: no shell in this test"},
      {"elevated, a source that gives neither: nothing started", true,
       Source::kEmptyAnswer, UrlHandlerResult::Code::kNoDesktopUser, false, 1,
       "no token"},
      {"elevated without a source: nothing started", true, Source::kNone,
       UrlHandlerResult::Code::kNoDesktopUser, false, 0, "no token source"},
  };
  const bool can_impersonate = HoldsImpersonatePrivilege();
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_desktop_user && !can_impersonate) {
      skipped = true;
      continue;
    }
    int asked = 0;
    UrlHandlerStart how{.elevated = c.elevated,
                        .desktop_user = nullptr,
                        .handler_for_test = harmless};
    if (c.source != Source::kNone) {
      how.desktop_user = [&asked, source = c.source] {
        ++asked;
        if (source == Source::kToken) return OwnPrimaryToken();
        if (source == Source::kEmptyAnswer) return UserTokenResult{};
        return UserTokenResult{nullptr,
                               "find the desktop user: no shell in this test"};
      };
    }
    UrlHandlerResult result = StartUrlHandler("https://www.kavo.example/", how);
    EXPECT_EQ(result.code, c.code) << result.error;
    EXPECT_EQ(result.as_desktop_user, c.as_desktop_user);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.process != nullptr,
              c.code == UrlHandlerResult::Code::kStarted);
    if (result.process != nullptr) {
      EXPECT_TRUE(result.process->WaitFor(std::chrono::seconds(30)));
    }
  }
  if (skipped) GTEST_SKIP() << "the start with a token: " << kNoImpersonation;
}

// What the real source gives here: a primary token of the shell's user, or
// the reason there is none. Wine shows which (see the test's output).
TEST(UrlHandlerWin32Test, DesktopUserTokenIsTheShellsOrSaysWhyNot) {
  UserTokenResult user = DesktopUserToken();
  if (::GetShellWindow() == nullptr) {
    EXPECT_EQ(user.token, nullptr);
    EXPECT_THAT(user.error, HasSubstr("no shell window"));
    std::cout << "no shell window here: " << user.error << "\n";
    return;
  }
  ASSERT_NE(user.token, nullptr) << user.error;
  EXPECT_EQ(user.error, "");
  TOKEN_TYPE type{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(user.token.get(), TokenType, &type,
                                    sizeof(type), &size));
  EXPECT_EQ(type, TokenPrimary);
  TOKEN_ELEVATION elevation{};
  ASSERT_TRUE(::GetTokenInformation(user.token.get(), TokenElevation,
                                    &elevation, sizeof(elevation), &size));
  std::cout << "the shell's token is "
            << (elevation.TokenIsElevated ? "elevated" : "not elevated")
            << "\n";
}

// A full path without an extension runs the ".exe" of that name, as a
// search would have found it; the tunnel program may be configured so.
TEST(ProcessWin32Test, AFullPathWithoutExtensionRunsItsExe) {
  const std::string program = Narrow(SystemDirectory() + L"\\rundll32");
  StartResult started =
      Process::Start(program, {}, ChildOutput::kDiscard, ChildTree::kBound);
  ASSERT_NE(started.process, nullptr) << started.error;
  (void)started.process->Terminate();
  EXPECT_TRUE(started.process->WaitFor(std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace kavo::platform
