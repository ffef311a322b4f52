#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/private_dir.h"

namespace kavo::platform {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

SystemError FromErrno(int error_number) {
  char buffer[256];
  // The GNU strerror_r: returns the text, which may or may not be `buffer`.
  return SystemError{error_number,
                     ::strerror_r(error_number, buffer, sizeof(buffer))};
}

}  // namespace

std::optional<PrivateDirectory::Failure> PrivateDirectory::Hold(
    const std::string& path) {
  // mkdir creates the last path element only; a missing parent is ENOENT.
  bool created = false;
  if (::mkdir(path.c_str(), kDirMode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return Failure{Step::kCreate, FromErrno(errno)};
  }

  // The hold is an flock on the directory itself: it belongs to this open
  // file description, so it also refuses a second hold from this very
  // process, it ends when the process ends however it ends, and O_CLOEXEC
  // keeps it from being inherited by programs this process starts (which
  // would otherwise keep the directory held after we exit).
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure{Step::kOpen, FromErrno(errno)};
  // Only a directory we made is given our mode; mkdir's mode was narrowed
  // by the umask.
  if (created && ::fchmod(fd, kDirMode) != 0) {
    const int err = errno;
    ::close(fd);
    return Failure{Step::kSetMode, FromErrno(err)};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Failure{Step::kHeld, SystemError{}};
    return Failure{Step::kLock, FromErrno(err)};
  }
  handle_ = fd;
  return std::nullopt;
}

void PrivateDirectory::Release() {
  // Closing the descriptor releases the flock.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

std::optional<SystemError> PrivateDirectory::SyncEntries() const {
  if (::fsync(static_cast<int>(handle_)) != 0) return FromErrno(errno);
  return std::nullopt;
}

std::optional<PrivateFileFailure> EnsurePrivateFile(const std::string& path) {
  // A file made here first gets exactly kFileMode: creating it with that
  // mode alone would leave it narrowed by the umask, which could even take
  // the owner's own bits away.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno != EEXIST) {
      return PrivateFileFailure{PrivateFileStep::kCreate, FromErrno(errno)};
    }
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return PrivateFileFailure{PrivateFileStep::kOpenForWriting,
                                FromErrno(errno)};
    }
    ::close(fd);
    return std::nullopt;
  }
  const int err = ::fchmod(fd, kFileMode) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0)
    return PrivateFileFailure{PrivateFileStep::kSetMode, FromErrno(err)};
  return std::nullopt;
}

std::optional<SystemError> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  return std::nullopt;
}

std::optional<SystemError> RenameOver(const std::string& from,
                                      const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return FromErrno(errno);
  return std::nullopt;
}

}  // namespace kavo::platform
