#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/leftovers.h"
#include "platform/posix_error.h"

namespace kavo::platform {

namespace {

bool IsTemplateChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// mkostemp replaces the template's six X by letters and digits.
bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    if (!IsTemplateChar(c)) return false;
  }
  return true;
}

}  // namespace

LeftoverRemoval RemoveLeftoverTemporaries(const std::string& path) {
  LeftoverRemoval result;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos
                              ? "."
                              : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";

  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    result.error = PosixError("open " + dir, errno);
    return result;
  }
  // fdopendir takes the descriptor over; entries are examined and removed
  // relative to it, so the directory cannot be swapped underneath.
  DIR* entries = ::fdopendir(dir_fd);
  if (entries == nullptr) {
    result.error = PosixError("open " + dir, errno);
    ::close(dir_fd);
    return result;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (!IsTemporaryName(name, prefix)) continue;
    // Not following a link: a link named like a temporary file is left as
    // it is, and so is whatever it points at.
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++result.removed;
    } else if (errno != ENOENT && result.error.empty()) {
      result.error =
          PosixError("remove " + dir + "/" + std::string(name), errno);
    }
  }
  ::closedir(entries);
  return result;
}

}  // namespace kavo::platform
