#include "kvdb/kvdb.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace kavo::kvdb {

const absl::Status ErrDBNotCoonected =
    absl::FailedPreconditionError("db not connected");
const absl::Status ErrKVDBDuplicate =
    absl::AlreadyExistsError("duplicate entry");
const absl::Status ErrNotFound = absl::NotFoundError("item not found");

namespace {

// Owner-only modes of the directory and of the files the engine creates.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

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

// Creates `path` as an empty file with mode kFileMode unless it exists. The
// engine would create its files with kFileMode narrowed by the umask, which
// could also take the owner's own bits away; a file made here first gets
// exactly kFileMode, and the engine starts a new store in an empty data file.
// An existing file is opened for writing once, so that a file the process
// may not write (mode, read-only mount, immutable flag) is reported with its
// path; the engine's own error would name neither file nor directory.
absl::Status CreateOwnerOnly(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno != EEXIST) {
      return absl::ErrnoToStatus(errno, "cannot create " + path);
    }
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return absl::ErrnoToStatus(errno, "cannot open " + path + " for writing");
    }
    ::close(fd);
    return absl::OkStatus();
  }
  int err = ::fchmod(fd, kFileMode) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return absl::ErrnoToStatus(err, "cannot set mode of " + path);
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<KVDB>> NewDB(std::string dbFilePath) {
  // mkdir creates the last path element only; a missing parent is ENOENT.
  bool created = false;
  if (::mkdir(dbFilePath.c_str(), kDirMode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return absl::ErrnoToStatus(errno,
                               "cannot create store directory " + dbFilePath);
  }

  // The exclusive hold is a flock on the directory itself: it belongs to this
  // open file description, so it also refuses a second open from this very
  // process (which the engine forbids), it ends when the process ends however
  // it ends, and O_CLOEXEC keeps it from being inherited by programs the
  // service starts (which would otherwise keep the store held after we exit).
  int fd = ::open(dbFilePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return absl::ErrnoToStatus(errno,
                               "cannot open store directory " + dbFilePath);
  }
  // Only a directory we made is given our mode; mkdir's mode was narrowed by
  // the umask, and an existing directory is the owner's business.
  if (created && ::fchmod(fd, kDirMode) != 0) {
    int err = errno;
    ::close(fd);
    return absl::ErrnoToStatus(err, "cannot set mode of " + dbFilePath);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return absl::FailedPreconditionError("store directory " + dbFilePath +
                                           " is in use by another process");
    }
    return absl::ErrnoToStatus(err,
                               "cannot lock store directory " + dbFilePath);
  }

  std::unique_ptr<KVDB> db(new KVDB());
  db->path_ = std::move(dbFilePath);
  db->dirFd_ = fd;  // from here on, db's destructor releases everything

  // The engine's two files in a directory: its data and its lock table.
  for (const char* name : {"/data.mdb", "/lock.mdb"}) {
    absl::Status s = CreateOwnerOnly(db->path_ + name);
    if (!s.ok()) return s;
  }

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  rc = mdb_env_set_mapsize(env, kMapSize);
  // No MDB_NOSYNC / MDB_NOMETASYNC / MDB_MAPASYNC: every commit is on disk
  // when it returns. MDB_NOTLS ties a read transaction to the transaction
  // object instead of the thread, so reads may run on any thread of a pool
  // and do not each keep a reader slot for the life of their thread.
  if (rc == MDB_SUCCESS) {
    rc = mdb_env_open(env, db->path_.c_str(), MDB_NOTLS, kFileMode);
  }
  if (rc != MDB_SUCCESS) {
    mdb_env_close(env);
    // The engine's text alone ("No space left on device") does not say
    // where; the caller logs this as the reason the service cannot start.
    absl::Status engine = EngineError(rc);
    return absl::Status(engine.code(), "cannot open the store in " + db->path_ +
                                           ": " +
                                           std::string(engine.message()));
  }
  db->env_ = env;

  // The one unnamed table, opened once and shared by every later
  // transaction, as the engine requires of table handles.
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  rc = mdb_dbi_open(txn, nullptr, 0, &db->dbi_);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return EngineError(rc);
  }
  rc = mdb_txn_commit(txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  return db;
}

KVDB::~KVDB() { Disconnect(); }

void KVDB::Disconnect() {
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  // Closing the descriptor releases the flock, after the engine let go.
  if (dirFd_ >= 0) {
    ::close(dirFd_);
    dirFd_ = -1;
  }
}

absl::Status KVDB::Set(std::string_view k, std::string_view v) {
  if (env_ == nullptr) return NotConnected();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  MDB_val key = ToVal(k);
  MDB_val val = ToVal(v);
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
  if (env_ == nullptr) return NotConnected();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  for (const auto& [k, v] : instr) {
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
  std::string out = Copy(val);
  mdb_txn_abort(txn);
  return out;
}

absl::Status KVDB::Del(std::string_view k) {
  if (env_ == nullptr) return NotConnected();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != MDB_SUCCESS) return EngineError(rc);
  MDB_val key = ToVal(k);
  rc = mdb_del(txn, dbi_, &key, nullptr);
  if (rc == MDB_NOTFOUND) {
    // Nothing to remove and nothing written: no commit needed.
    mdb_txn_abort(txn);
    return absl::OkStatus();
  }
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return EngineError(rc);
  }
  rc = mdb_txn_commit(txn);
  return rc == MDB_SUCCESS ? absl::OkStatus() : EngineError(rc);
}

DumpResult KVDB::Dump() {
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
