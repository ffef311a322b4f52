// ReadOnly: makes a file or directory unwritable for this process, root
// included, for as long as it lives. Mode bits do not stop root, so as root
// it sets the file system's immutable flag (writes then fail with EPERM, also
// through descriptors opened before); otherwise it takes the write bits away
// (EACCES). Linux only.
#ifndef KAVO_TESTS_SUPPORT_READ_ONLY_H_
#define KAVO_TESTS_SUPPORT_READ_ONLY_H_

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kavo::testing {

class ReadOnly {
 public:
  explicit ReadOnly(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    if (::geteuid() == 0) {
      ok_ = SetImmutable(true);
      error_ = EPERM;
    } else {
      mode_ = st.st_mode & 07777;
      ok_ = ::chmod(path_.c_str(), mode_ & ~0222) == 0;
      error_ = EACCES;
    }
  }
  ~ReadOnly() {
    if (!ok_) return;
    if (::geteuid() == 0) {
      SetImmutable(false);
    } else {
      ::chmod(path_.c_str(), mode_);
    }
  }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

  // False when the file system or the process's privileges do not allow it;
  // callers then skip.
  bool ok() const { return ok_; }
  // The errno that a write attempt then fails with.
  int error() const { return error_; }

 private:
  bool SetImmutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool ok_ = false;
  int error_ = 0;
  mode_t mode_ = 0;
};

}  // namespace kavo::testing

#endif  // KAVO_TESTS_SUPPORT_READ_ONLY_H_
