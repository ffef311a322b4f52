// Writing files that only the owning user may read.
#ifndef KAVO_PLATFORM_FILE_H_
#define KAVO_PLATFORM_FILE_H_

#include <memory>
#include <string>
#include <string_view>

namespace kavo::platform {

// Replaces the file at `path` (UTF-8) with exactly `bytes`, readable and
// writable by the owning user only (mode 0600 on POSIX, a protected
// owner-only access list on Windows), whatever the old file allowed.
//
// The bytes go to a new temporary file in the same directory that is
// owner-only from its creation; it is written whole and then renamed over
// `path`, so a reader sees the old content or the new, never a part. On
// failure the temporary file is removed and the old file is left as it was.
//
// Not durable: nothing is flushed to the device, so after a power loss the
// file may hold either content or be empty. Meant for files that are written
// anew before each use and read at once, such as the connect profile.
//
// On Windows the replacement also succeeds while another process holds the
// old file open, as long as that process allows deletion (as readers that
// share the file usually do); a holder that does not is waited out for a
// short, bounded time, after which the write fails.
//
// No link is followed. POSIX: the temporary file is created and renamed
// relative to the directory, opened once (openat with O_EXCL|O_NOFOLLOW,
// renameat); a bare name is relative to the working directory, which the
// process holds as its current directory. Windows: the temporary file is
// created with CREATE_NEW, which never opens an existing entry, and a bare
// name resolves against the process's current directory, which the system
// holds open without sharing deletion, so it cannot be renamed, removed or
// replaced while the service runs. An entry at `path` that is a symbolic
// link (Windows: a reparse point, a symbolic link or junction) is refused
// before anything is written: "open <path>: it is a symbolic link - remove it; the service
// follows no link where it keeps its files" (platform::LinkRefusal). The
// link and what it points at stay as they were.
//
// Returns the empty text on success; otherwise "<operation> <path>: <system
// reason>" with `path` as given, e.g. "open conf.ovpn: permission denied" or
// "write conf.ovpn: no space left on device".
//
// Thread safety: safe to call concurrently, also for the same path (the last
// rename wins).
[[nodiscard]] std::string WriteFileAtomic(const std::string& path,
                                          std::string_view bytes);

// Keeps a file written by WriteFileAtomicAndHold from being changed,
// replaced, renamed or removed, by anyone, this process included, for as
// long as the object lives; readers may still open it.
//
// Windows: an open handle to the file with read access that shares reading
// only, so every open for writing or deleting fails, and so does a rename
// over the file, with a sharing violation.
// POSIX: does nothing. POSIX has no share modes: who may replace or remove a
// file is decided by its directory's permissions, which the service checks
// at start (platform/dir_trust.h: only its own account or root may write the
// working directory), and the file itself is owner-only.
//
// Thread safety: not thread-safe; share it through a std::shared_ptr and
// let the last owner drop it.
struct HeldFile;

class FileHold {
 public:
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  friend HeldFile WriteFileAtomicAndHold(const std::string&, std::string_view);
  struct Impl;  // defined per system
  explicit FileHold(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome of WriteFileAtomicAndHold: exactly one of the two is set.
struct HeldFile {
  std::unique_ptr<FileHold> hold;
  std::string error;
};

// WriteFileAtomic, then a hold on the file that was written, taken right
// after the rename and checked to be that file with exactly `bytes`, so a
// reader that opens `path` while the hold lives reads `bytes`.
//
// Windows: a swap or a write in the moment between the rename and the hold
// (by a process that can write the directory or, running as the same user,
// the new file) is detected: the call fails ("hold <path>: the file was
// replaced right after it was written" or "... changed ..."), and so does
// an open handle with write access on the new file. A hold that still
// exists on the old file makes the rename fail; drop it first.
// POSIX: WriteFileAtomic and an empty hold (see FileHold).
//
// Returns the hold, or the error text in WriteFileAtomic's form.
// Thread safety: as WriteFileAtomic.
[[nodiscard]] HeldFile WriteFileAtomicAndHold(const std::string& path,
                                              std::string_view bytes);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_FILE_H_
