#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dir_trust.h"
#include "platform/posix_error.h"

namespace kavo::platform {

namespace {

std::string Mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

DirectoryCheck CheckDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {DirectoryTrust::kMissing, "", ""};
    return {DirectoryTrust::kUnknown, PosixError("stat " + path, errno), ""};
  }
  const uid_t self = ::geteuid();
  // Root can change anything anyway, so a directory of root's is as safe
  // as one of the service's own account.
  if (st.st_uid != self && st.st_uid != 0) {
    return {DirectoryTrust::kUntrusted,
            "it belongs to uid " + std::to_string(st.st_uid) +
                ", not to this account (uid " + std::to_string(self) +
                ") or root",
            "chown " + std::to_string(self) + " " + path +
                ", or start the service in a directory of its own account"};
  }
  // The sticky bit does not help: it keeps others from removing files but
  // not from creating the ones the service has not created yet.
  if ((st.st_mode & S_IWOTH) != 0) {
    return {DirectoryTrust::kUntrusted,
            "every account can write to it (mode " + Mode(st.st_mode) + ")",
            "chmod o-w " + path};
  }
  if ((st.st_mode & S_IWGRP) != 0) {
    return {DirectoryTrust::kGroupWritable,
            "group " + std::to_string(st.st_gid) + " can write to it (mode " +
                Mode(st.st_mode) + ")",
            "chmod g-w " + path +
                " unless every member of that group may change the service's "
                "files"};
  }
  return {DirectoryTrust::kTrusted, "", ""};
}

}  // namespace kavo::platform
