#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/dir_trust.h"
#include "platform/posix_error.h"

namespace kavo::platform {

namespace {

std::string Mode(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04o", mode & 07777);
  return buf;
}

// The decision of JudgeOwnerAndMode, with the object named `subject` in the
// reason ("it", or "the directory /opt above it") and `path` the object the
// fix changes.
DirectoryCheck Judge(const std::string& path, const std::string& subject,
                     unsigned owner, unsigned group, unsigned mode,
                     unsigned self, bool elevated) {
  if (!elevated) {
    // Root can change anything anyway, so a directory of root's is as safe
    // as one of the service's own account.
    if (owner != self && owner != 0) {
      return {DirectoryTrust::kUntrusted,
              subject + " belongs to uid " + std::to_string(owner) +
                  ", not to this account (uid " + std::to_string(self) +
                  ") or root",
              "chown " + std::to_string(self) + " " + path +
                  ", or start the service in a directory of its own account"};
    }
    // The sticky bit does not help: it keeps others from removing files but
    // not from creating the ones the service has not created yet.
    if ((mode & S_IWOTH) != 0) {
      return {DirectoryTrust::kUntrusted,
              "every account can write to " + subject + " (mode " + Mode(mode) +
                  ")",
              "chmod o-w " + path};
    }
    if ((mode & S_IWGRP) != 0) {
      return {DirectoryTrust::kGroupWritable,
              "group " + std::to_string(group) + " can write to " + subject +
                  " (mode " + Mode(mode) + ")",
              "chmod g-w " + path +
                  " unless every member of that group may change the "
                  "service's files"};
    }
    return {DirectoryTrust::kTrusted, "", ""};
  }
  // Root's service: the user's own programs are exactly who must not write,
  // and a group is as good as any account.
  if (owner != 0) {
    return {
        DirectoryTrust::kUntrusted,
        subject + " belongs to uid " + std::to_string(owner) + ", not to root",
        "chown 0 " + path};
  }
  if ((mode & S_IWOTH) != 0) {
    return {
        DirectoryTrust::kUntrusted,
        "every account can write to " + subject + " (mode " + Mode(mode) + ")",
        ((mode & S_IWGRP) != 0 ? "chmod go-w " : "chmod o-w ") + path};
  }
  if ((mode & S_IWGRP) != 0) {
    return {DirectoryTrust::kUntrusted,
            "group " + std::to_string(group) + " can write to " + subject +
                " (mode " + Mode(mode) + ")",
            "chmod g-w " + path};
  }
  return {DirectoryTrust::kTrusted, "", ""};
}

DirectoryCheck CheckObject(const std::string& path, bool elevated) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {DirectoryTrust::kMissing, "", ""};
    return {DirectoryTrust::kUnknown, PosixError("stat " + path, errno), ""};
  }
  return JudgeOwnerAndMode(path, st.st_uid, st.st_gid, st.st_mode, ::geteuid(),
                           elevated);
}

// Symbolic links followed in one walk at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// The parent of `dir`, an absolute path without "." or ".." ("/" for "/").
std::string Parent(const std::string& dir) {
  const std::size_t slash = dir.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Appends the components of `path` to the front of `pending`, in order.
void PushFront(const std::string& path, std::deque<std::string>* pending) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending->insert(pending->begin(), parts.begin(), parts.end());
}

}  // namespace

DirectoryCheck JudgeOwnerAndMode(const std::string& path, unsigned owner,
                                 unsigned group, unsigned mode, unsigned self,
                                 bool elevated) {
  return Judge(path, "it", owner, group, mode, self, elevated);
}

DirectoryCheck CheckDirectory(const std::string& path, bool elevated) {
  return CheckObject(path, elevated);
}

DirectoryCheck CheckFile(const std::string& path, bool elevated) {
  DirectoryCheck check = CheckObject(path, elevated);
  // A directory on the way that is a file holds no file; whoever opens it
  // reports that.
  if (check.trust == DirectoryTrust::kUnknown) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOTDIR) {
      return {DirectoryTrust::kMissing, "", ""};
    }
  }
  return check;
}

DirectoryCheck CheckFileAndDirectoriesAbove(const std::string& path,
                                            FileUse /*use*/, bool elevated) {
  if (!elevated) return {DirectoryTrust::kTrusted, "", ""};
  // The walk looks every name up itself, as the kernel would, so that every
  // directory a lookup reads, and every link on the way, is judged: a
  // resolved path alone would miss the directory that holds a link.
  std::deque<std::string> pending;
  if (path.empty() || path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
      return {DirectoryTrust::kUnknown,
              PosixError("find the working directory", errno), ""};
    }
    PushFront(cwd, &pending);
    std::free(cwd);
    std::deque<std::string> relative;
    PushFront(path, &relative);
    pending.insert(pending.end(), relative.begin(), relative.end());
  } else {
    PushFront(path, &pending);
  }

  std::string dir = "/";
  struct stat dir_st;
  if (::lstat("/", &dir_st) != 0) {
    return {DirectoryTrust::kUnknown, PosixError("lstat /", errno), ""};
  }
  // Each directory a name is looked up in: root's, and not writable by
  // others unless sticky (judged per entry below).
  auto judge_dir = [](const std::string& d,
                      const struct stat& st) -> DirectoryCheck {
    return Judge(d, "the directory " + d + " above it", st.st_uid, st.st_gid,
                 st.st_mode & ~(S_IWGRP | S_IWOTH), 0, /*elevated=*/true);
  };
  if (DirectoryCheck c = judge_dir(dir, dir_st);
      c.trust != DirectoryTrust::kTrusted) {
    return c;
  }
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // The parent was judged on the way down; "/.." is "/".
      dir = Parent(dir);
      if (::lstat(dir.c_str(), &dir_st) != 0) {
        return {DirectoryTrust::kUnknown, PosixError("lstat " + dir, errno),
                ""};
      }
      continue;
    }
    const std::string entry = Join(dir, name);
    // A directory others may write keeps its entries only through its
    // sticky bit, and only from those who own neither the entry nor the
    // directory: both must be root's, and the entry must exist. (Replacing
    // a link needs no write access to the link itself.)
    const bool writable = (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool others = (dir_st.st_mode & S_IWOTH) != 0;
    const std::string writers =
        others ? "every account" : "group " + std::to_string(dir_st.st_gid);
    const std::string open_dir = writers + " can write to the directory " +
                                 dir + " above it (mode " +
                                 Mode(dir_st.st_mode) + ")";
    if (writable && (dir_st.st_mode & S_ISVTX) == 0) {
      return {
          DirectoryTrust::kUntrusted, open_dir,
          std::string(others && (dir_st.st_mode & S_IWGRP) != 0 ? "chmod go-w "
                      : others                                  ? "chmod o-w "
                               : "chmod g-w ") +
              dir};
    }
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) {
      const int error = errno;
      // Nothing there, or a file where a directory was expected: nothing
      // runs or is read now, and only who may write `dir` could put
      // something there.
      if (error == ENOENT || error == ENOTDIR) {
        if (writable) {
          return {DirectoryTrust::kUntrusted,
                  open_dir + ", and nothing is at " + entry +
                      " yet, so any of them may put it there",
                  "create " + entry +
                      " as root, or keep the file in a "
                      "directory of root's that others "
                      "cannot write"};
        }
        return {DirectoryTrust::kMissing, "", ""};
      }
      return {DirectoryTrust::kUnknown, PosixError("lstat " + entry, error),
              ""};
    }
    // A file or directory that is not root's is refused below anyway, with
    // its owner named; a link's owner counts only here.
    if (writable && S_ISLNK(st.st_mode) && st.st_uid != 0) {
      return {DirectoryTrust::kUntrusted,
              open_dir + ", and its entry " + entry + " belongs to uid " +
                  std::to_string(st.st_uid) +
                  ", so the sticky bit does not keep it from being replaced",
              "chown -h 0 " + entry +
                  ", or keep the file in a directory of root's that others "
                  "cannot write"};
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        return {DirectoryTrust::kUnknown, PosixError("follow " + path, ELOOP),
                ""};
      }
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        return {DirectoryTrust::kUnknown,
                PosixError("readlink " + entry, n < 0 ? errno : ENAMETOOLONG),
                ""};
      }
      target.resize(static_cast<std::size_t>(n));
      PushFront(target, &pending);
      if (!target.empty() && target[0] == '/') {
        dir = "/";
        if (::lstat("/", &dir_st) != 0) {
          return {DirectoryTrust::kUnknown, PosixError("lstat /", errno), ""};
        }
      }
      continue;
    }
    if (pending.empty()) {
      // The file itself.
      return Judge(entry, "it", st.st_uid, st.st_gid, st.st_mode, 0,
                   /*elevated=*/true);
    }
    if (!S_ISDIR(st.st_mode)) return {DirectoryTrust::kMissing, "", ""};
    if (DirectoryCheck c = judge_dir(entry, st);
        c.trust != DirectoryTrust::kTrusted) {
      return c;
    }
    dir = entry;
    dir_st = st;
  }
  // The path ended in "/", "." or "..": a directory, which neither runs
  // nor is read as a file; judge it as one.
  return Judge(dir, "it", dir_st.st_uid, dir_st.st_gid, dir_st.st_mode, 0,
               /*elevated=*/true);
}

std::string ProgramThatWouldRun(const std::string& name,
                                std::vector<std::string>* searched_before) {
  if (searched_before != nullptr) searched_before->clear();
  if (name.find('/') != std::string::npos) return name;
  // As platform::Process::Start builds its candidates (execvp's rules).
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(
        start, colon == std::string::npos ? std::string::npos : colon - start);
    candidates.push_back(dir.empty() ? name : dir + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // execve runs a regular file with an execute bit (root needs one too);
  // anything else makes the search go on.
  std::size_t found = candidates.size() - 1;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    struct stat st;
    if (::stat(candidates[i].c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0111) != 0) {
      found = i;
      break;
    }
  }
  if (searched_before != nullptr) {
    searched_before->assign(candidates.begin(),
                            candidates.begin() + static_cast<long>(found));
  }
  return candidates[found];
}

}  // namespace kavo::platform
