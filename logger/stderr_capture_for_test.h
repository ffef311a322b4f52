// Test helper: sends file descriptor 2 to a temporary file for the lifetime
// of the object, so a test can read back exactly what the logs wrote.
//
// Not thread-safe; create and finish it on the test's thread.
#ifndef KAVO_LOGGER_STDERR_CAPTURE_FOR_TEST_H_
#define KAVO_LOGGER_STDERR_CAPTURE_FOR_TEST_H_

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace kavo::logger {

// Reads the whole of the file open at `fd`, from its start.
inline std::string ReadAllForTest(int fd) {
  std::string out;
  char buf[65536];
#ifdef _WIN32
  // No pread: the descriptor's position moves. Writes with _O_APPEND go to
  // the end all the same.
  ::_lseeki64(fd, 0, SEEK_SET);
  for (int n; (n = ::_read(fd, buf, sizeof(buf))) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
#else
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof(buf), offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
#endif
  return out;
}

// A new empty temporary file, open for reading and appending; the name is
// unlinked at once.
inline int TempFileForTest() {
#ifdef _WIN32
  // An open file cannot be unlinked on Windows: it goes when its last
  // descriptor closes instead (_O_TEMPORARY). Binary, so that the bytes
  // read back are the bytes written.
  std::string path = testing::TempDir() + "kavo_log_XXXXXX";
  EXPECT_EQ(::_mktemp_s(path.data(), path.size() + 1), 0);
  int fd = ::_open(
      path.c_str(),
      _O_CREAT | _O_EXCL | _O_RDWR | _O_APPEND | _O_BINARY | _O_TEMPORARY,
      _S_IREAD | _S_IWRITE);
  EXPECT_GE(fd, 0);
  return fd;
#else
  std::string path = testing::TempDir() + "/kavo_log_XXXXXX";
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::unlink(path.c_str());
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
#endif
}

class StderrCapture {
 public:
  StderrCapture() : file_(TempFileForTest()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    Restore();
    ::close(file_);
  }

  // Puts standard error back and returns everything written to it meanwhile.
  std::string Finish() {
    Restore();
    return ReadAllForTest(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int file_;
  int saved_ = -1;
};

}  // namespace kavo::logger

#endif  // KAVO_LOGGER_STDERR_CAPTURE_FOR_TEST_H_
