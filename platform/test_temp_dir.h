// A fresh directory for one test, removed with everything in it at the end.
#ifndef KAVO_PLATFORM_TEST_TEMP_DIR_H_
#define KAVO_PLATFORM_TEST_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace kavo::platform {

// Not thread-safe.
class TestTempDir {
 public:
  TestTempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, created only if it does not exist.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::filesystem::path name =
          std::filesystem::temp_directory_path() /
          ("kavo-platform-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(name, error)) path_ = name;
    }
    if (path_.empty()) ADD_FAILURE() << "cannot create a temporary directory";
#else
    std::string name =
        (std::filesystem::temp_directory_path() / "kavo-platform-XXXXXX")
            .string();
    if (::mkdtemp(name.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << name;
    }
    path_ = name;
#endif
  }
  ~TestTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Path(const std::string& name) const {
    return (path_ / name).string();
  }

  // Writes `content` to the file `name` inside and sets its mode.
  std::string WriteFile(
      const std::string& name, const std::string& content,
      std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                    std::filesystem::perms::owner_write) const {
    const std::string file = Path(name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(file, mode);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The whole content of `path`, or the empty text when it cannot be read.
inline std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_TEST_TEMP_DIR_H_
