// On Windows the URL handler, and every other program, is started by its full
// path: a rundll32.exe planted in the working directory never runs.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/test_temp_dir.h"
#include "platform/url_handler.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

using ::testing::HasSubstr;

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

// Nothing is searched for: a name that is not a full path is refused, so a
// program planted where a search would look first never runs.
TEST(ProcessWin32Test, ANameThatIsNotAFullPathIsRefusedWithoutASearch) {
  PlantedWorkingDirectory planted;
  const char* const names[] = {
      "rundll32",   "rundll32.exe",   ".\\rundll32.exe",
      "sub\\x.exe", "C:rundll32.exe", "\\windows\\system32\\rundll32.exe",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    StartResult started =
        Process::Start(name, {}, ChildOutput::kDiscard, ChildTree::kLoose);
    EXPECT_EQ(started.process, nullptr);
    EXPECT_THAT(started.error,
                HasSubstr(std::string("start ") + name + ": not a full path"));
  }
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
