#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/posix_error.h"
#include "platform/private_dir.h"

namespace kavo::platform {

namespace {

// Writes all of `bytes` to `fd`; returns 0 or the error number.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

// Six letters or digits, unpredictable: mkostemp's alphabet, from the
// system's random source.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  ssize_t got = ::getrandom(random, sizeof(random), 0);
  (void)got;  // on failure the zeros still make a name; O_EXCL retries
  std::string suffix;
  for (unsigned char c : random) suffix += kAlphabet[c % (sizeof(kAlphabet) - 1)];
  return suffix;
}

}  // namespace

std::string WriteFileAtomic(const std::string& path, std::string_view bytes) {
  // The file's directory and its name in it. Everything below works
  // relative to the directory, opened once: the working directory for a
  // bare name (the process holds it; a rename of its path does not move
  // this process elsewhere), otherwise the directory named by `path`.
  const std::size_t slash = path.rfind('/');
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  int dir = AT_FDCWD;
  if (slash != std::string::npos) {
    const std::string dir_path = slash == 0 ? "/" : path.substr(0, slash);
    dir = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return PosixError("open " + path, errno);
  }
  struct CloseDir {
    int fd;
    ~CloseDir() {
      if (fd != AT_FDCWD) ::close(fd);
    }
  } close_dir{dir};

  // No link is followed where the service keeps its files. The rename
  // below would replace a link, not write through it, so what it points at
  // is safe either way; the refusal tells whoever planted it, and the
  // tunnel program, which opens the path, never reads through one.
  struct stat existing;
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(existing.st_mode)) {
    return "open " + path + ": " + LinkRefusal();
  }

  // The temporary file is created with mode 0600, O_EXCL and O_NOFOLLOW, so
  // no other user can open it between its creation and the rename, and no
  // entry that exists (a link planted under the name included) is used.
  // Its name is "<name>.tmp." and six letters or digits, which
  // RemoveLeftoverTemporaries recognises.
  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_name = name + ".tmp." + RandomSuffix();
    fd = ::openat(dir, temp_name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return PosixError("open " + path, errno);

  // Each failing step removes the temporary file; the old file at `path`
  // is untouched until the rename, which replaces it in one step.
  auto fail = [&](const char* operation, int error_number, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlinkat(dir, temp_name.c_str(), 0);
    return PosixError(std::string(operation) + " " + path, error_number);
  };
  // A umask can only take bits away from 0600; set the mode explicitly so
  // the final file is exactly owner read-write.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("chmod", errno, true);
  if (int rc = WriteAll(fd, bytes); rc != 0) return fail("write", rc, true);
  if (::close(fd) != 0) return fail("close", errno, false);
  // No fsync of the file or the directory: the rename alone makes the
  // replacement atomic for every reader, and the file is written anew
  // before each use, so surviving a power loss is worth nothing here.
  if (::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
    return fail("rename", errno, false);
  }
  return "";
}

// Nothing to keep open: see FileHold in file.h.
struct FileHold::Impl {};

FileHold::FileHold(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileHold::~FileHold() = default;

HeldFile WriteFileAtomicAndHold(const std::string& path,
                                std::string_view bytes) {
  if (std::string error = WriteFileAtomic(path, bytes); !error.empty()) {
    return {nullptr, std::move(error)};
  }
  return {std::unique_ptr<FileHold>(
              new FileHold(std::make_unique<FileHold::Impl>())),
          ""};
}

}  // namespace kavo::platform
