// The session store: an ordered, transactional key-value store kept in one
// directory on disk, held exclusively by one process at a time.
#ifndef KAVO_KVDB_KVDB_H_
#define KAVO_KVDB_KVDB_H_

#include <lmdb.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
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

// One open store.
//
// Data operations (Set, MultiSet, Get, Del, Dump, GetClient) are safe for
// concurrent use from any thread; each runs in a transaction of its own and
// holds no lock of the wrapper. Disconnect and destruction must not overlap
// any other call on the same object.
//
// Every data operation of a KVDB without a handle (default-constructed, or
// after Disconnect) fails with a fresh error whose text is
// "DB not connected". Errors of the engine are returned with the engine's
// own text, and nothing is retried.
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
  // that wants the engine's own operations; owned by this record.
  MDB_env* GetClient() const { return env_; }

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
  [[nodiscard]] absl::Status Del(std::string_view k) override;

  // Every entry, read in one read-only transaction, so the map is one
  // consistent picture of the store.
  [[nodiscard]] DumpResult Dump();

  // The directory given to NewDB; empty for a default-constructed record.
  const std::string& path() const { return path_; }

 private:
  friend absl::StatusOr<std::unique_ptr<KVDB>> NewDB(std::string dbFilePath);

  MDB_env* env_ = nullptr;  // null: no handle
  MDB_dbi dbi_ = 0;         // the store's one table; valid while env_ is set
  int dirFd_ = -1;          // the directory, flock'ed while open
  std::string path_;
};

// Opens the store kept in directory `dbFilePath`.
//
// A missing directory is created, its last path element only (a missing
// parent is an error), with access for the owner only (0700, whatever the
// umask). The engine's files inside are created owner-only (0600, narrowed
// further only by the umask). Commits are synchronous.
//
// The directory is held exclusively until Disconnect or destruction: opening
// it again, from this process or from another one, fails with
// "store directory <path> is in use by another process".
//
// Every failure's text says why and where, fit for a user to read: the held
// lock as above; otherwise the operation, the directory or file it concerns,
// and the system's reason, e.g. "cannot create <path>/data.mdb: Permission
// denied", "cannot open <path>/data.mdb for writing: Read-only file system",
// "cannot open the store in <path>: No space left on device". The hold ends
// with the process however it ends, and is not inherited by programs this
// process starts (the descriptor is close-on-exec).
[[nodiscard]] absl::StatusOr<std::unique_ptr<KVDB>> NewDB(
    std::string dbFilePath);

}  // namespace kavo::kvdb

#endif  // KAVO_KVDB_KVDB_H_
