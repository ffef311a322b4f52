// A directory that one process holds exclusively and whose files only the
// owning user (or, for an elevated service, only administrators and the
// system) may use: the seam under the session store.
#ifndef KAVO_PLATFORM_PRIVATE_DIR_H_
#define KAVO_PLATFORM_PRIVATE_DIR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kavo::platform {

// A failed system call: the system's own text for the error, unchanged
// ("Permission denied", "Access is denied"), and on POSIX the errno value
// behind it (0 on Windows). The caller adds what was done to which path.
struct SystemError {
  int posix_errno = 0;
  std::string reason;
};

// The reason given when a link stands where the service keeps a file or a
// directory: "it is a symbolic link - remove it; the service follows no link
// where it keeps its files" (on Windows "it is a reparse point (a symbolic
// link or a junction) - remove it; ..."). The caller puts the operation and
// the path before it.
std::string LinkRefusal();

// The reason given when the file that was opened is not the directory's
// entry of that name (kReplaced below).
inline constexpr char kReplacedWhileOpened[] =
    "the file opened is not the one in the directory (it was replaced while "
    "it was opened)";

// Which step of an operation on a file inside a PrivateDirectory failed.
enum class PrivateFileStep {
  kCreate,          // creating the missing file
  kOpenForWriting,  // opening the existing file for writing
  kSetMode,         // setting the mode of the created file (POSIX)
  kLink,            // the entry is a symbolic link or reparse point; the
                    // error's reason is LinkRefusal()
  kReplaced,        // the entry is not the file that was opened (see
                    // PrivateDirectory::CheckSameFile)
  kInspect,         // reading what the entry is failed
};
struct PrivateFileFailure {
  PrivateFileStep step;
  SystemError error;
};

// An exclusive hold on one directory, for as long as this object lives, and
// the operations on the files inside it. A file is named by its name alone
// (no separator) and is reached through the directory the hold keeps open,
// never by following a symbolic link or reparse point: an entry that is one
// is refused (kLink), and whatever it points at is not touched.
//
// POSIX: the hold is an flock on the directory itself, through a
// close-on-exec descriptor opened without following a link; the files are
// opened, renamed and removed relative to that descriptor (openat with
// O_NOFOLLOW, renameat, unlinkat), so a rename or replacement of the
// directory's path after Hold does not redirect them.
// Windows: the directory itself is opened without following a reparse point
// and that handle is kept, sharing reading and writing but not deletion, so
// for as long as the hold lives the directory cannot be renamed, removed, or
// replaced by a junction, and its path keeps naming it; the hold proper is
// LockFileEx on the file kHoldFileName inside it, through a handle that is
// not inherited. The files are opened with FILE_FLAG_OPEN_REPARSE_POINT.
// Either way the hold is refused to every other holder, in this process as
// in others, and it ends with the process however that ends; programs this
// process starts do not keep it.
//
// Move-only. Not thread-safe; the const operations may run concurrently
// with each other.
class PrivateDirectory {
 public:
  // The file that carries the hold on Windows; POSIX creates no file.
  static constexpr const char* kHoldFileName = "kvdb.lock";

  // Which step of Hold failed.
  enum class Step {
    kCreate,   // creating the missing directory
    kOpen,     // opening it (or, on Windows, its hold file)
    kSetMode,  // narrowing the mode of a directory it created (POSIX)
    kLock,     // taking the hold, for another reason than kHeld
    kHeld,     // another holder has it; `error` is empty
    kLink,     // the path is a symbolic link or reparse point; `error`'s
               // reason is LinkRefusal()
  };
  struct Failure {
    Failure(Step s, SystemError e, std::string link_entry = {})
        : step(s), error(std::move(e)), entry(std::move(link_entry)) {}
    Step step;
    SystemError error;
    // kLink only: the name of the entry inside that is a link (Windows: the
    // hold file); empty when the directory itself is one.
    std::string entry;
  };

  PrivateDirectory() = default;
  ~PrivateDirectory() { Release(); }
  PrivateDirectory(PrivateDirectory&& other) noexcept
      : path_(std::move(other.path_)),
        handle_(other.handle_),
        directory_(other.directory_),
        elevated_(other.elevated_) {
    other.handle_ = kNone;
    other.directory_ = kNone;
  }
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
      Release();
      path_ = std::move(other.path_);
      handle_ = other.handle_;
      directory_ = other.directory_;
      elevated_ = other.elevated_;
      other.handle_ = kNone;
      other.directory_ = kNone;
    }
    return *this;
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  // Creates the directory `path` when it is missing, its last path element
  // only (a missing parent is a kCreate failure), and takes the hold. A
  // `path` whose last element is a symbolic link or reparse point is refused
  // (kLink), also when it points at a directory.
  //
  // A directory created here is private, and so are the files that
  // EnsureFile creates in it:
  //  - not `elevated`: owner-only. Mode exactly 0700 (files 0600) on POSIX
  //    whatever the umask; on Windows a protected access list that grants
  //    the user this process runs as full control and nobody else anything.
  //  - `elevated` (platform::RunsElevated(); the caller passes the answer):
  //    on Windows a protected access list that grants the system account
  //    (SY) and Administrators (BA) full control and nobody else anything,
  //    not the user's own SID, which the user's unelevated programs share,
  //    with Administrators as owner (the system's default owner where it
  //    refuses that one); on POSIX, where elevated means root, the same
  //    0700/0600 as above, which with root as the owner is the same thing.
  // On Windows the files created inside inherit the directory's entries. An
  // existing directory keeps its own permissions (the start-up check judges
  // them).
  //
  // REQUIRES: this object holds nothing.
  [[nodiscard]] std::optional<Failure> Hold(const std::string& path,
                                            bool elevated = false);

  // Ends the hold now. Harmless when nothing is held.
  void Release();

  // Makes the directory's entries (a rename inside it) durable. POSIX:
  // fsync of the directory; Windows: nothing, since RenameOver writes
  // through. REQUIRES: a hold.
  [[nodiscard]] std::optional<SystemError> SyncEntries() const;

  // Creates the file `name` inside as an empty private file (see Hold),
  // unless it exists. An existing file is left as it is, but opened for
  // writing once, so that a file this process may not write is reported
  // now rather than later by a program that would not name it. An entry
  // that is a symbolic link or reparse point is refused (kLink), even when
  // its target is missing. REQUIRES: a hold.
  [[nodiscard]] std::optional<PrivateFileFailure> EnsureFile(
      const std::string& name) const;

  // Refuses (kLink) an entry `name` that is a symbolic link or reparse
  // point; a missing entry, or any other kind, passes. For a program that
  // opens the file by its path: check before it opens, and CheckSameFile
  // after. REQUIRES: a hold.
  [[nodiscard]] std::optional<PrivateFileFailure> CheckNotLink(
      const std::string& name) const;

  // Whether the open file `native_file` (a descriptor on POSIX, a HANDLE on
  // Windows) is the entry `name` of this directory: same device and inode
  // (POSIX), same volume and file index (Windows). A different file, or an
  // entry that is a link, is a kReplaced failure; a missing entry too.
  // REQUIRES: a hold.
  [[nodiscard]] std::optional<PrivateFileFailure> CheckSameFile(
      const std::string& name, std::intptr_t native_file) const;

  // Removes the file `name`. A missing file is no error; a link is removed
  // itself, never its target. REQUIRES: a hold.
  [[nodiscard]] std::optional<SystemError> RemoveFile(
      const std::string& name) const;

  // Renames `from` over `to` in one step: a reader sees the old file or the
  // new, never neither. A link at `to` is replaced, not followed. Nobody may
  // hold either file open (on Windows this fails then). Durable once
  // SyncEntries has returned (at once on Windows, where the move writes
  // through). REQUIRES: a hold.
  [[nodiscard]] std::optional<SystemError> RenameOver(
      const std::string& from, const std::string& to) const;

  // The path given to Hold; empty without a hold.
  const std::string& path() const { return path_; }

 private:
  // -1 for none, which is also INVALID_HANDLE_VALUE.
  static constexpr std::intptr_t kNone = -1;
  std::string path_;
  // POSIX: the directory's descriptor, which carries the flock. Windows: the
  // hold file's HANDLE, which carries the lock.
  std::intptr_t handle_ = kNone;
  // Windows: the directory's own HANDLE, kept against its rename or removal.
  // POSIX: unused (handle_ is the directory).
  std::intptr_t directory_ = kNone;
  bool elevated_ = false;
};

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_PRIVATE_DIR_H_
