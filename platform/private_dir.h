// A directory that one process holds exclusively and whose files only the
// owning user may use: the seam under the session store.
#ifndef KAVO_PLATFORM_PRIVATE_DIR_H_
#define KAVO_PLATFORM_PRIVATE_DIR_H_

#include <cstdint>
#include <optional>
#include <string>

namespace kavo::platform {

// A failed system call: the system's own text for the error, unchanged
// ("Permission denied", "Access is denied"), and on POSIX the errno value
// behind it (0 on Windows). The caller adds what was done to which path.
struct SystemError {
  int posix_errno = 0;
  std::string reason;
};

// An exclusive hold on one directory, for as long as this object lives.
//
// POSIX: an flock on the directory itself, through a close-on-exec
// descriptor. Windows: LockFileEx on the file kHoldFileName inside it,
// through a handle that is not inherited. Either way the hold is refused to
// every other holder, in this process as in others, and it ends with the
// process however that ends; programs this process starts do not keep it.
//
// Move-only. Not thread-safe.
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
  };
  struct Failure {
    Step step;
    SystemError error;
  };

  PrivateDirectory() = default;
  ~PrivateDirectory() { Release(); }
  PrivateDirectory(PrivateDirectory&& other) noexcept : handle_(other.handle_) {
    other.handle_ = kNone;
  }
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  // Creates the directory `path` when it is missing, its last path element
  // only (a missing parent is a kCreate failure), and takes the hold.
  //
  // A directory created here is owner-only: mode exactly 0700 on POSIX
  // whatever the umask; on Windows a protected access list that grants the
  // user this process runs as full control and nobody else anything, and
  // that the files created inside inherit. An existing directory keeps its
  // own permissions: they are its owner's business.
  //
  // REQUIRES: this object holds nothing.
  [[nodiscard]] std::optional<Failure> Hold(const std::string& path);

  // Ends the hold now. Harmless when nothing is held.
  void Release();

  // Makes the directory's entries (a rename inside it) durable. POSIX:
  // fsync of the directory; Windows: nothing, since RenameOver writes
  // through. REQUIRES: a hold.
  [[nodiscard]] std::optional<SystemError> SyncEntries() const;

 private:
  // The descriptor (POSIX) or the hold file's HANDLE (Windows); -1 for none,
  // which is also INVALID_HANDLE_VALUE.
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Which step of EnsurePrivateFile failed.
enum class PrivateFileStep {
  kCreate,          // creating the missing file
  kOpenForWriting,  // opening the existing file for writing
  kSetMode,         // setting the mode of the created file (POSIX)
};
struct PrivateFileFailure {
  PrivateFileStep step;
  SystemError error;
};

// Creates `path` as an empty file that only the owning user may read and
// write (mode exactly 0600 on POSIX whatever the umask; the protected
// owner-only access list on Windows), unless it exists. An existing file is
// left as it is, but opened for writing once, so that a file this process
// may not write is reported with its path now rather than later by a
// program that would not name it.
[[nodiscard]] std::optional<PrivateFileFailure> EnsurePrivateFile(
    const std::string& path);

// Removes the file `path`. A missing file is no error.
[[nodiscard]] std::optional<SystemError> RemoveFile(const std::string& path);

// Renames `from` over `to` in one step: a reader sees the old file or the
// new, never neither. Nobody may hold either file open (on Windows this
// fails then). Durable once the directory's SyncEntries has returned (at
// once on Windows, where the move writes through).
[[nodiscard]] std::optional<SystemError> RenameOver(const std::string& from,
                                                    const std::string& to);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_PRIVATE_DIR_H_
