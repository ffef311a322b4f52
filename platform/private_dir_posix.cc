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

SystemError LinkError() { return SystemError{ELOOP, LinkRefusal()}; }

}  // namespace

std::string LinkRefusal() {
  return "it is a symbolic link - remove it; the service follows no link "
         "where it keeps its files";
}

std::optional<PrivateDirectory::Failure> PrivateDirectory::Hold(
    const std::string& path, bool /*elevated*/) {
  // Elevated on POSIX means root: the directory and files made below belong
  // to root and are 0700/0600, which already leaves them to root alone.

  // mkdir creates the last path element only; a missing parent is ENOENT.
  // It never follows a link in the last element (EEXIST).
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
  // would otherwise keep the directory held after we exit). O_NOFOLLOW: a
  // link in the directory's place is refused, not followed to wherever it
  // points; from here on every file is reached through this descriptor.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP || (err == ENOTDIR &&
                         ::fstatat(AT_FDCWD, path.c_str(), &st,
                                   AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode))) {
      return Failure{Step::kLink, LinkError()};
    }
    return Failure{Step::kOpen, FromErrno(err)};
  }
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
  path_ = path;
  return std::nullopt;
}

void PrivateDirectory::Release() {
  // Closing the descriptor releases the flock.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
  path_.clear();
}

std::optional<SystemError> PrivateDirectory::SyncEntries() const {
  if (::fsync(static_cast<int>(handle_)) != 0) return FromErrno(errno);
  return std::nullopt;
}

std::optional<PrivateFileFailure> PrivateDirectory::EnsureFile(
    const std::string& name) const {
  const int dir = static_cast<int>(handle_);
  // A file made here first gets exactly kFileMode: creating it with that
  // mode alone would leave it narrowed by the umask, which could even take
  // the owner's own bits away. O_EXCL refuses any existing entry, a link
  // included (dangling or not), so nothing is created through a link.
  int fd = ::openat(dir, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kFileMode);
  if (fd < 0) {
    if (errno != EEXIST) {
      return PrivateFileFailure{PrivateFileStep::kCreate, FromErrno(errno)};
    }
    fd = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) {
        return PrivateFileFailure{PrivateFileStep::kLink, LinkError()};
      }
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

std::optional<PrivateFileFailure> PrivateDirectory::CheckNotLink(
    const std::string& name) const {
  struct stat st;
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return PrivateFileFailure{PrivateFileStep::kInspect, FromErrno(errno)};
  }
  if (S_ISLNK(st.st_mode)) {
    return PrivateFileFailure{PrivateFileStep::kLink, LinkError()};
  }
  return std::nullopt;
}

std::optional<PrivateFileFailure> PrivateDirectory::CheckSameFile(
    const std::string& name, std::intptr_t native_file) const {
  struct stat entry;
  struct stat opened;
  if (::fstat(static_cast<int>(native_file), &opened) != 0) {
    return PrivateFileFailure{PrivateFileStep::kInspect, FromErrno(errno)};
  }
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &entry,
                AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      return PrivateFileFailure{PrivateFileStep::kInspect, FromErrno(errno)};
    }
  } else if (!S_ISLNK(entry.st_mode) && entry.st_dev == opened.st_dev &&
             entry.st_ino == opened.st_ino) {
    return std::nullopt;
  }
  return PrivateFileFailure{
      PrivateFileStep::kReplaced,
      SystemError{0, kReplacedWhileOpened}};
}

std::optional<SystemError> PrivateDirectory::RemoveFile(
    const std::string& name) const {
  // unlinkat removes a link itself, never what it points at.
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) != 0 &&
      errno != ENOENT) {
    return FromErrno(errno);
  }
  return std::nullopt;
}

std::optional<SystemError> PrivateDirectory::RenameOver(
    const std::string& from, const std::string& to) const {
  // rename replaces a link at `to` as it would a file: the link goes, what
  // it pointed at stays as it was.
  const int dir = static_cast<int>(handle_);
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) {
    return FromErrno(errno);
  }
  return std::nullopt;
}

}  // namespace kavo::platform
