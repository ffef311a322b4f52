#include "kvdb/kvdb.h"

#include <lmdb.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "platform/elevation.h"
#include "platform/user_secret.h"

namespace kavo::kvdb {

const absl::Status ErrDBNotCoonected =
    absl::FailedPreconditionError("db not connected");
const absl::Status ErrKVDBDuplicate =
    absl::AlreadyExistsError("duplicate entry");
const absl::Status ErrNotFound = absl::NotFoundError("item not found");

namespace {

// The engine's files: its data and its lock table; and the new data file
// that an erase writes before it takes the data file's place. Names inside
// the store directory, reached through its held handle.
constexpr char kDataFile[] = "data.mdb";
constexpr char kLockFile[] = "lock.mdb";
constexpr char kRewriteFile[] = "compact.mdb";

// Modes for the engine's files; the files themselves are made first by
// PrivateDirectory::EnsureFile with exactly 0600, so this only matters to
// the engine's own checks.
constexpr mdb_mode_t kFileMode = 0600;

// Holds a SharedMutex shared, or alone, for one scope.
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->ReaderLock();
  }
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

class ABSL_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->Lock();
  }
  ~WriterLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// "<context>: <the system's reason>", with the status code of the errno
// value where there is one.
absl::Status SystemStatus(const platform::SystemError& error,
                          const std::string& context) {
  const absl::StatusCode code = error.posix_errno != 0
                                    ? absl::ErrnoToStatusCode(error.posix_errno)
                                    : absl::StatusCode::kUnknown;
  return absl::Status(code, context + ": " + error.reason);
}

// A failure of an operation on the file `path` of the store directory, in
// the store's words.
absl::Status FileStatus(const platform::PrivateFileFailure& failed,
                        const std::string& path) {
  switch (failed.step) {
    case platform::PrivateFileStep::kCreate:
      return SystemStatus(failed.error, "cannot create " + path);
    case platform::PrivateFileStep::kOpenForWriting:
      return SystemStatus(failed.error, "cannot open " + path + " for writing");
    case platform::PrivateFileStep::kSetMode:
      return SystemStatus(failed.error, "cannot set mode of " + path);
    case platform::PrivateFileStep::kLink:
      return absl::FailedPreconditionError("cannot open " + path + ": " +
                                           failed.error.reason);
    case platform::PrivateFileStep::kReplaced:
      return absl::AbortedError("cannot open " + path + ": " +
                                failed.error.reason);
    case platform::PrivateFileStep::kInspect:
      break;
  }
  return SystemStatus(failed.error, "cannot inspect " + path);
}

// Creates the engine's file `name` private unless it exists (see
// PrivateDirectory::EnsureFile): the engine would create its files with a
// mode narrowed by the umask, which could also take the owner's own bits
// away, and through a link if one stood there; and it starts a new store in
// an empty data file. An existing file that the process may not write
// (mode, read-only mount, immutable flag) is reported with its path; the
// engine's own error would name neither file nor directory.
absl::Status CreatePrivate(const platform::PrivateDirectory& dir,
                           const std::string& name) {
  std::optional<platform::PrivateFileFailure> failed = dir.EnsureFile(name);
  if (!failed) return absl::OkStatus();
  return FileStatus(*failed, dir.path() + "/" + name);
}

// The engine's environment with the project's settings: the map size, and
// `flags`. MDB_NOTLS ties a read transaction to the transaction object
// instead of the thread, so reads may run on any thread of a pool and do not
// each keep a reader slot for the life of their thread. No MDB_NOSYNC /
// MDB_NOMETASYNC / MDB_MAPASYNC: every commit is on disk when it returns.
int OpenEnv(const std::string& path, unsigned int flags, MDB_env** out) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) return rc;
  rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == MDB_SUCCESS) {
    rc = mdb_env_open(env, path.c_str(), flags | MDB_NOTLS, kFileMode);
  }
  if (rc != MDB_SUCCESS) {
    mdb_env_close(env);
    return rc;
  }
  *out = env;
  return MDB_SUCCESS;
}

// An error of the engine, with the engine's own text and nothing added.
absl::Status EngineError(int rc) {
  absl::StatusCode code;
  switch (rc) {
    case MDB_NOTFOUND:
      code = absl::StatusCode::kNotFound;
      break;
    case MDB_BAD_VALSIZE:
      code = absl::StatusCode::kInvalidArgument;
      break;
    case MDB_MAP_FULL:
    case MDB_TXN_FULL:
    case MDB_READERS_FULL:
    case MDB_CURSOR_FULL:
    case MDB_PAGE_FULL:
      code = absl::StatusCode::kResourceExhausted;
      break;
    default:
      // Positive codes are the system's errno values; the engine's own codes
      // are negative.
      code = rc > 0 ? absl::ErrnoToStatusCode(rc) : absl::StatusCode::kInternal;
      break;
  }
  return absl::Status(code, mdb_strerror(rc));
}

// The engine's file handle as the platform layer takes it: a descriptor on
// POSIX, a HANDLE on Windows.
[[maybe_unused]] std::intptr_t Native(int fd) { return fd; }
[[maybe_unused]] std::intptr_t Native(void* handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// The engine opens its files by path and follows links there; these two
// checks bracket its open so that it works on the directory's own entries
// only. Before: no entry it will open is a link. After: the data file it
// opened is the entry of the held directory (same device and inode, or
// volume and file index), so that a swap of the entry, or of the directory's
// path, in between is caught. Nobody but this process's own account (and,
// for an elevated service, administrators and the system) may write the
// store directory, which this process holds, so nobody else can swap an
// entry between the two checks; the check after is what catches a
// directory whose path was replaced under it (POSIX; on Windows the held
// directory cannot be renamed) or an entry that was swapped in the moment
// before the open. The engine gives out one handle of its files, the data
// file's; its lock file, and the data file's second descriptor for
// synchronous meta-page writes, rest on the check before and on that
// argument.
absl::Status CheckBeforeEngineOpens(const platform::PrivateDirectory& dir,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::optional<platform::PrivateFileFailure> failed =
            dir.CheckNotLink(name)) {
      return FileStatus(*failed, dir.path() + "/" + name);
    }
  }
  return absl::OkStatus();
}

absl::Status CheckEngineOpened(const platform::PrivateDirectory& dir,
                               MDB_env* env, const char* name) {
  mdb_filehandle_t fd;
  int rc = mdb_env_get_fd(env, &fd);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  if (std::optional<platform::PrivateFileFailure> failed =
          dir.CheckSameFile(name, Native(fd))) {
    return FileStatus(*failed, dir.path() + "/" + name);
  }
  return absl::OkStatus();
}

absl::Status NotConnected() {
  // Made afresh on every call; deliberately not ErrDBNotCoonected.
  return absl::FailedPreconditionError("DB not connected");
}

MDB_val ToVal(std::string_view s) {
  // The engine takes non-const pointers but only reads through them for puts
  // and lookups.
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

std::string Copy(const MDB_val& v) {
  if (v.mv_size == 0) return std::string();
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

// A value as the store keeps it: on Windows encrypted for the current user
// (see platform::ProtectForUser), elsewhere as it is.
absl::StatusOr<std::string> Seal(std::string_view value) {
  std::string sealed;
  std::string error = platform::ProtectForUser(value, &sealed);
  if (!error.empty()) return absl::InternalError(error);
  return sealed;
}

// The reverse of Seal, for a value as read from the engine. A value stored
// before values were sealed is read as it is.
absl::StatusOr<std::string> Unseal(const MDB_val& stored) {
  std::string value;
  std::string error = platform::UnprotectForUser(
      std::string_view(static_cast<const char*>(stored.mv_data),
                       stored.mv_size),
      &value);
  if (!error.empty()) return absl::DataLossError(error);
  return value;
}

}  // namespace

absl::StatusOr<std::unique_ptr<KVDB>> NewDB(std::string dbFilePath) {
  return NewDB(std::move(dbFilePath), platform::RunsElevated());
}

absl::StatusOr<std::unique_ptr<KVDB>> NewDB(std::string dbFilePath,
                                            bool elevated) {
  platform::PrivateDirectory dir;
  if (std::optional<platform::PrivateDirectory::Failure> failed =
          dir.Hold(dbFilePath, elevated)) {
    using Step = platform::PrivateDirectory::Step;
    switch (failed->step) {
      case Step::kCreate:
        return SystemStatus(failed->error,
                            "cannot create store directory " + dbFilePath);
      case Step::kOpen:
        return SystemStatus(failed->error,
                            "cannot open store directory " + dbFilePath);
      case Step::kSetMode:
        return SystemStatus(failed->error, "cannot set mode of " + dbFilePath);
      case Step::kHeld:
        return absl::FailedPreconditionError("store directory " + dbFilePath +
                                             " is in use by another process");
      case Step::kLink:
        return absl::FailedPreconditionError(
            (failed->entry.empty()
                 ? "cannot open store directory " + dbFilePath
                 : "cannot open " + dbFilePath + "/" + failed->entry) +
            ": " + failed->error.reason);
      case Step::kLock:
        break;
    }
    return SystemStatus(failed->error,
                        "cannot lock store directory " + dbFilePath);
  }

  std::unique_ptr<KVDB> db(new KVDB());
  db->path_ = std::move(dbFilePath);
  db->dir_ = std::move(dir);  // from here on, db's destructor releases it

  for (const char* name : {kDataFile, kLockFile}) {
    absl::Status s = CreatePrivate(db->dir_, name);
    if (!s.ok()) return s;
  }
  // A new data file that an erase cut short by a crash left behind: the
  // rename had not happened, so the data file is the one to keep.
  if (std::optional<platform::SystemError> failed =
          db->dir_.RemoveFile(kRewriteFile)) {
    return SystemStatus(*failed,
                        "cannot remove " + db->path_ + "/" + kRewriteFile);
  }

  WriterLock lock(&db->mu_);
  // The caller logs a failure as the reason the service cannot start.
  absl::Status opened = db->OpenEngineLocked("");
  if (!opened.ok()) return opened;
  // Finishes an erase that a crash cut short, and erases what values were
  // replaced since the last one. Best effort: the store serves without it,
  // and the next Del tries again.
  absl::StatusOr<bool> freed = db->HoldsFreedPagesLocked();
  if (freed.ok() && *freed) {
    absl::Status rewritten = db->RewriteLocked();
    if (db->env_ == nullptr) return rewritten;
  }
  return db;
}

absl::Status KVDB::OpenEngineLocked(const char* when) {
  absl::Status safe = CheckBeforeEngineOpens(dir_, {kDataFile, kLockFile});
  if (!safe.ok()) return safe;
  // The engine's text alone ("No space left on device") does not say where.
  auto engine_failed = [&](int rc) {
    const absl::Status error = EngineError(rc);
    return absl::Status(error.code(), "cannot open the store in " + path_ +
                                          when + ": " +
                                          std::string(error.message()));
  };
  MDB_env* env = nullptr;
  int rc = OpenEnv(path_, 0, &env);
  if (rc != MDB_SUCCESS) return engine_failed(rc);
  // The engine's lock file has no handle it gives out; it was checked
  // above, and nobody but this account can swap it since (see
  // CheckBeforeEngineOpens).
  if (absl::Status same = CheckEngineOpened(dir_, env, kDataFile);
      !same.ok()) {
    mdb_env_close(env);
    return same;
  }
  // The one unnamed table, opened once and shared by every later
  // transaction, as the engine requires of table handles.
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi dbi = 0;
  if (rc == MDB_SUCCESS) {
    rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    if (rc == MDB_SUCCESS) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  if (rc != MDB_SUCCESS) {
    mdb_env_close(env);
    return engine_failed(rc);
  }
  env_ = env;
  dbi_ = dbi;
  return absl::OkStatus();
}

absl::StatusOr<bool> KVDB::HoldsFreedPagesLocked() {
  MDB_envinfo info;
  int rc = mdb_env_info(env_, &info);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  MDB_stat live;
  rc = mdb_stat(txn, dbi_, &live);
  mdb_txn_abort(txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  // Pages 0 and 1 are the engine's two meta pages; every other page up to
  // the last one used belongs to the table, or was freed (and the list of
  // freed pages takes pages of its own).
  const size_t used = static_cast<size_t>(info.me_last_pgno) + 1;
  return used >
         2 + live.ms_branch_pages + live.ms_leaf_pages + live.ms_overflow_pages;
}

absl::Status KVDB::RewriteLocked() {
  // The new file is written by an engine of its own, from the live entries
  // only: its pages are allocated zeroed and only ever hold those entries,
  // so no byte of a freed page can reach it. (The engine's compacting copy
  // is close but not enough: it copies each live page's used part rounded
  // out to whole words, and a live page's unused middle is where a removed
  // entry's bytes stay.)
  const std::string fresh_path = path_ + "/" + kRewriteFile;
  auto erase_failed = [&](const absl::Status& why) {
    return absl::Status(why.code(),
                        "the entry is deleted, but the store in " + path_ +
                            " could not be rewritten to erase it: " +
                            std::string(why.message()));
  };
  // The values as stored: copied, not sealed again.
  DumpResult all = DumpSealedLocked();
  if (!all.status.ok()) return erase_failed(all.status);

  if (std::optional<platform::SystemError> failed =
          dir_.RemoveFile(kRewriteFile)) {
    return erase_failed(SystemStatus(*failed, "cannot remove " + fresh_path));
  }
  // Private from its creation, like the file it replaces; the engine
  // starts a new store in an empty file.
  absl::Status created = CreatePrivate(dir_, kRewriteFile);
  if (!created.ok()) return erase_failed(created);
  auto discard = [&](const absl::Status& why) {
    (void)dir_.RemoveFile(kRewriteFile);
    return erase_failed(why);
  };
  {
    // One file, no lock table: nobody else can reach it while the
    // directory is held. The engine opens it by path: the same checks
    // around its open as for the store itself.
    absl::Status safe = CheckBeforeEngineOpens(dir_, {kRewriteFile});
    if (!safe.ok()) return discard(safe);
    MDB_env* fresh = nullptr;
    int rc = OpenEnv(fresh_path, MDB_NOSUBDIR | MDB_NOLOCK, &fresh);
    if (rc != MDB_SUCCESS) return discard(EngineError(rc));
    if (absl::Status same = CheckEngineOpened(dir_, fresh, kRewriteFile);
        !same.ok()) {
      mdb_env_close(fresh);
      return discard(same);
    }
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(fresh, nullptr, 0, &txn);
    if (rc == MDB_SUCCESS) {
      MDB_dbi dbi = 0;
      rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
      for (auto it = all.entries.begin();
           rc == MDB_SUCCESS && it != all.entries.end(); ++it) {
        MDB_val key = ToVal(it->first);
        MDB_val val = ToVal(it->second);
        rc = mdb_put(txn, dbi, &key, &val, 0);
      }
      if (rc == MDB_SUCCESS) {
        rc = mdb_txn_commit(txn);  // synchronous, as everywhere
      } else {
        mdb_txn_abort(txn);
      }
    }
    // A commit that wrote entries has synced the file already. With no
    // entries nothing was committed, and the meta pages the engine wrote at
    // its open must still reach the disk before the rename.
    if (rc == MDB_SUCCESS && all.entries.empty()) rc = mdb_env_sync(fresh, 1);
    mdb_env_close(fresh);
    if (rc != MDB_SUCCESS) return discard(EngineError(rc));
  }

  // The swap. The engine must let go of the old file first (Windows refuses
  // to replace an open file); a crash from here on leaves the old data file
  // and the new file beside it (NewDB keeps the old, which has the removal
  // committed, and erases again), or the new data file.
  mdb_env_close(env_);
  env_ = nullptr;
  absl::Status swapped;
  if (std::optional<platform::SystemError> failed =
          dir_.RenameOver(kRewriteFile, kDataFile)) {
    swapped = SystemStatus(*failed, "cannot rename " + fresh_path);
    (void)dir_.RemoveFile(kRewriteFile);
  } else if (std::optional<platform::SystemError> failed = dir_.SyncEntries()) {
    swapped = SystemStatus(*failed, "cannot sync store directory " + path_);
  }
  absl::Status reopened = OpenEngineLocked(" again after erasing");
  if (!reopened.ok()) return reopened;
  return swapped.ok() ? swapped : erase_failed(swapped);
}

KVDB::~KVDB() { Disconnect(); }

void KVDB::Disconnect() {
  {
    WriterLock lock(&mu_);
    if (env_ != nullptr) {
      mdb_env_close(env_);
      env_ = nullptr;
    }
  }
  // The hold ends after the engine let go.
  dir_.Release();
}

MDB_env* KVDB::GetClient() {
  ReaderLock lock(&mu_);
  return env_;
}

absl::Status KVDB::Set(std::string_view k, std::string_view v) {
  ReaderLock lock(&mu_);
  if (env_ == nullptr) return NotConnected();
  absl::StatusOr<std::string> sealed = Seal(v);
  if (!sealed.ok()) return sealed.status();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  MDB_val key = ToVal(k);
  MDB_val val = ToVal(*sealed);
  rc = mdb_put(txn, dbi_, &key, &val, 0);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return EngineError(rc);
  }
  // Commit frees the transaction whether or not it succeeds.
  rc = mdb_txn_commit(txn);
  return rc == MDB_SUCCESS ? absl::OkStatus() : EngineError(rc);
}

absl::Status KVDB::MultiSet(const std::map<std::string, std::string>& instr) {
  ReaderLock lock(&mu_);
  if (env_ == nullptr) return NotConnected();
  std::map<std::string_view, std::string> sealed;
  for (const auto& [k, v] : instr) {
    absl::StatusOr<std::string> one = Seal(v);
    if (!one.ok()) return one.status();
    sealed.emplace(k, *std::move(one));
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  for (const auto& [k, v] : sealed) {
    MDB_val key = ToVal(k);
    MDB_val val = ToVal(v);
    rc = mdb_put(txn, dbi_, &key, &val, 0);
    if (rc != MDB_SUCCESS) {
      // Aborting discards the puts that succeeded before this one.
      mdb_txn_abort(txn);
      return EngineError(rc);
    }
  }
  rc = mdb_txn_commit(txn);
  return rc == MDB_SUCCESS ? absl::OkStatus() : EngineError(rc);
}

absl::StatusOr<std::string> KVDB::Get(std::string_view k) {
  ReaderLock lock(&mu_);
  if (env_ == nullptr) return NotConnected();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  MDB_val key = ToVal(k);
  MDB_val val{0, nullptr};
  rc = mdb_get(txn, dbi_, &key, &val);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    if (rc == MDB_NOTFOUND) return absl::NotFoundError("Key not found");
    return EngineError(rc);
  }
  // The value points into the map and is valid only inside the transaction:
  // copy before ending it.
  absl::StatusOr<std::string> out = Unseal(val);
  mdb_txn_abort(txn);
  return out;
}

absl::Status KVDB::Del(std::string_view k) {
  {
    ReaderLock lock(&mu_);
    if (env_ == nullptr) return NotConnected();
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != MDB_SUCCESS) return EngineError(rc);
    MDB_val key = ToVal(k);
    rc = mdb_del(txn, dbi_, &key, nullptr);
    if (rc == MDB_NOTFOUND) {
      // Nothing to remove and nothing written: no commit, and nothing to
      // erase.
      mdb_txn_abort(txn);
      return absl::OkStatus();
    }
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(txn);
      return EngineError(rc);
    }
    rc = mdb_txn_commit(txn);
    if (rc != MDB_SUCCESS) return EngineError(rc);
  }
  // The removal is committed; other calls may have run since, and the
  // rewrite takes whatever is live when it starts.
  WriterLock lock(&mu_);
  if (env_ == nullptr) return NotConnected();
  return RewriteLocked();
}

DumpResult KVDB::Dump() {
  ReaderLock lock(&mu_);
  DumpResult out = DumpSealedLocked();
  for (auto it = out.entries.begin(); it != out.entries.end(); ++it) {
    MDB_val stored = ToVal(it->second);
    absl::StatusOr<std::string> value = Unseal(stored);
    if (!value.ok()) {
      // The entries before this one, as the contract has it for an error.
      out.entries.erase(it, out.entries.end());
      if (out.status.ok()) out.status = value.status();
      break;
    }
    it->second = *std::move(value);
  }
  return out;
}

DumpResult KVDB::DumpSealedLocked() {
  DumpResult out;
  if (env_ == nullptr) {
    out.status = NotConnected();
    return out;
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) {
    out.status = EngineError(rc);
    return out;
  }
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(txn, dbi_, &cursor);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    out.status = EngineError(rc);
    return out;
  }
  MDB_val key{0, nullptr};
  MDB_val val{0, nullptr};
  for (rc = mdb_cursor_get(cursor, &key, &val, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cursor, &key, &val, MDB_NEXT)) {
    out.entries.emplace_hint(out.entries.end(), Copy(key), Copy(val));
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  // Running off the end is how the walk finishes.
  if (rc != MDB_NOTFOUND) out.status = EngineError(rc);
  return out;
}

}  // namespace kavo::kvdb
