#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/posix_error.h"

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

}  // namespace

std::string WriteFileAtomic(const std::string& path, std::string_view bytes) {
  // mkostemp creates the file with mode 0600 and O_EXCL, so no other user
  // can open it between its creation and the rename, whatever the umask.
  std::string temp_template = path + ".tmp.XXXXXX";
  std::vector<char> temp_name(temp_template.begin(), temp_template.end());
  temp_name.push_back('\0');
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path, errno);

  // Each failing step removes the temporary file; the old file at `path`
  // is untouched until the rename, which replaces it in one step.
  auto fail = [&](const char* operation, int error_number, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(temp_name.data());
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
  if (::rename(temp_name.data(), path.c_str()) != 0) {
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
