// The session store: an ordered, transactional key-value store kept in one
// directory on disk, held exclusively by one process at a time.
#ifndef KAVO_KVDB_KVDB_H_
#define KAVO_KVDB_KVDB_H_

#include <lmdb.h>

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/private_dir.h"
#include "svc/db_intf.h"

namespace kavo::kvdb {

// Error values exported for callers that want to name them. No operation of
// this package returns any of them.
extern const absl::Status ErrDBNotCoonected;  // "db not connected"
extern const absl::Status ErrKVDBDuplicate;   // "duplicate entry"
extern const absl::Status ErrNotFound;        // "item not found"

// Size of the memory map, and so the most the store can ever hold: 64 MiB.
// The store keeps a handful of small entries; a write that would grow it past
// this fails with the engine's "MDB_MAP_FULL" error and changes nothing.
inline constexpr std::size_t kMapSize = std::size_t{64} << 20;

// The longest key the engine stores, in bytes. Set and MultiSet refuse a
// longer key with the engine's "MDB_BAD_VALSIZE" error; such a key can never
// be present, so Get answers "Key not found" and Del succeeds. An empty key is
// refused by every operation with "MDB_BAD_VALSIZE".
inline constexpr std::size_t kMaxKeySize = 511;

// The result of Dump: the entries read, and the status of the read. When the
// status is an error, `entries` holds the pairs collected before it.
struct DumpResult {
  std::map<std::string, std::string> entries;
  absl::Status status;
};

// A readers-writer lock that clang's thread-safety analysis and the thread
// sanitizer both see (the standard library's, annotated).
class ABSL_LOCKABLE SharedMutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// One open store.
//
// Data operations (Set, MultiSet, Get, Del, Dump) are safe for concurrent
// use from any thread; each runs in a transaction of its own, and they share
// the wrapper's lock, which only the erase after a Del (see there) takes
// alone. Disconnect and destruction must not overlap any other call on the
// same object.
//
// Every data operation of a KVDB without a handle (default-constructed, or
// after Disconnect) fails with a fresh error whose text is
// "DB not connected". Errors of the engine are returned with the engine's
// own text, and nothing is retried.
//
// On Windows every value is kept encrypted for the user this process runs
// as (the data protection API; see platform/user_secret.h), so no file of
// the store holds a value in plain text. A plain value stored before is
// read as it is, and encrypted when it is next written. A value that cannot
// be decrypted (another user's, or damaged) makes Get and Dump fail with
// DataLoss "unprotect a value: <reason>".
class KVDB final : public svc::dbIntf {
 public:
  // A record without a handle; see above.
  KVDB() = default;
  ~KVDB() override;

  KVDB(const KVDB&) = delete;
  KVDB& operator=(const KVDB&) = delete;

  // Closes the store and releases the directory. An error from closing is
  // dropped. Afterwards the record has no handle. Harmless on a record
  // without a handle, and when called twice.
  void Disconnect();

  // The engine's handle, or null for a record without a handle. For a caller
  // that wants the engine's own operations; owned by this record, and
  // replaced by a Del that removes a key: valid until then.
  MDB_env* GetClient() ABSL_LOCKS_EXCLUDED(mu_);

  // Stores `v` under `k` in one transaction, replacing an earlier value.
  // Returns only after the commit is on disk.
  [[nodiscard]] absl::Status Set(std::string_view k,
                                 std::string_view v) override;

  // Stores every pair of `instr` in one transaction: all of them become
  // visible together, or, when one is refused, none is stored and the
  // refusal is returned. An empty map succeeds and changes nothing.
  [[nodiscard]] absl::Status MultiSet(
      const std::map<std::string, std::string>& instr);

  // A copy of the value stored under `k`, read in one read-only transaction.
  // A key never written, or deleted, gives NotFound with the text
  // "Key not found". An empty value is a value, not a missing key.
  [[nodiscard]] absl::StatusOr<std::string> Get(std::string_view k) override;

  // Removes `k` in one transaction. Removing a missing key is no error.
  // Returns only after the commit is on disk.
  //
  // A removal also erases: the engine never overwrites a page in place, so
  // the pages it frees keep the old bytes of every value written before
  // (the removed one and those it replaced). After a removal the store is
  // rewritten into a new file that holds the live entries only, which takes
  // the place of the old one in one rename; so when Del returns, no byte of
  // a removed or replaced value is left in any file of the directory.
  // Meanwhile other calls wait. A crash at any point leaves the old file or
  // the new one, each with the removal committed; NewDB finishes the erase.
  // When the erase fails, the removal still stands and the error says so
  // ("the entry is deleted, but ..."); when the store cannot even be opened
  // again afterwards, the record is left without a handle.
  [[nodiscard]] absl::Status Del(std::string_view k) override;

  // Every entry, read in one read-only transaction, so the map is one
  // consistent picture of the store.
  [[nodiscard]] DumpResult Dump();

  // The directory given to NewDB; empty for a default-constructed record.
  const std::string& path() const { return path_; }

 private:
  friend absl::StatusOr<std::unique_ptr<KVDB>> NewDB(std::string dbFilePath,
                                                     bool elevated);

  // Dump's work for a caller that holds the lock, with the values as the
  // engine keeps them (on Windows encrypted).
  DumpResult DumpSealedLocked() ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Opens the engine on path_ into env_ and dbi_, checking its files around
  // the open (no link, the directory's own entries). An engine error reads
  // "cannot open the store in <path><when>: <engine text>"; a refused file
  // names itself.
  absl::Status OpenEngineLocked(const char* when)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether the data file holds pages beyond the live entries' (pages the
  // engine freed, which keep old values).
  absl::StatusOr<bool> HoldsFreedPagesLocked()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The erase described at Del: rewrites the store into a new file holding
  // the live entries only, and swaps it in.
  absl::Status RewriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Guards the handle against the swap of RewriteLocked: data operations
  // hold it shared for the length of their transaction.
  SharedMutex mu_;
  MDB_env* env_ ABSL_GUARDED_BY(mu_) = nullptr;  // null: no handle
  // The store's one table; valid while env_ is set.
  MDB_dbi dbi_ ABSL_GUARDED_BY(mu_) = 0;
  platform::PrivateDirectory dir_;  // the exclusive hold on the directory
  std::string path_;
};

// Opens the store kept in directory `dbFilePath`.
//
// A missing directory is created, its last path element only (a missing
// parent is an error), private as platform::PrivateDirectory::Hold makes it
// for `elevated`: not elevated, for the owner only (0700, whatever the
// umask; on Windows a protected owner-only access list, which the files
// inside inherit); elevated (on Windows), for the system account and
// Administrators only, owned by Administrators, not the user's own SID. The
// engine's files inside are created the same way (0600, whatever the
// umask). Commits are synchronous. The one-argument form asks
// platform::RunsElevated().
//
// No link is followed where the store keeps its files: the directory is
// held open (see PrivateDirectory) and every file is reached through it. A
// symbolic link or reparse point standing as the directory, the data file,
// the lock file or the erase's new file is refused, and what it points at
// is not touched: "cannot open <path>/data.mdb: it is a symbolic link -
// remove it; the service follows no link where it keeps its files" (Windows:
// "it is a reparse point ..."). The engine opens its files by path, so the
// entries are checked before it opens them and the data file it opened is
// compared with the directory's entry after; a mismatch fails with
// "cannot open <path>/data.mdb: the file opened is not the one in the
// directory ...".
//
// When the data file still holds freed pages (values written since the
// last erase, or an erase cut short by a crash), the store is rewritten as
// after a Del before this returns; a failure of that rewrite is ignored
// (the next Del tries again) unless the store cannot be opened after it.
//
// The directory is held exclusively until Disconnect or destruction: opening
// it again, from this process or from another one, fails with
// "store directory <path> is in use by another process". (On POSIX the hold
// is an flock on the directory; on Windows a lock on the file kvdb.lock in
// it.)
//
// Every failure's text says why and where, fit for a user to read: the held
// lock as above; otherwise the operation, the directory or file it concerns,
// and the system's reason, e.g. "cannot create <path>/data.mdb: Permission
// denied", "cannot open <path>/data.mdb for writing: Read-only file system",
// "cannot open the store in <path>: No space left on device". The hold ends
// with the process however it ends, and is not inherited by programs this
// process starts.
[[nodiscard]] absl::StatusOr<std::unique_ptr<KVDB>> NewDB(
    std::string dbFilePath, bool elevated);
[[nodiscard]] absl::StatusOr<std::unique_ptr<KVDB>> NewDB(
    std::string dbFilePath);

}  // namespace kavo::kvdb

#endif  // KAVO_KVDB_KVDB_H_
