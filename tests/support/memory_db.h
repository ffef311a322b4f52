// MemoryDB: an in-memory store with the service's store interface and
// switches that make its operations fail. Safe for concurrent use.
#ifndef KAVO_TESTS_SUPPORT_MEMORY_DB_H_
#define KAVO_TESTS_SUPPORT_MEMORY_DB_H_

#include <map>
#include <string>

#include "svc/db_intf.h"
#include "svc/mutex.h"

namespace kavo::testing {

// Holds entries in a map behind one mutex, so a test can switch write failures on or read the
// lookup count while other threads use the store. The switch stays as set until the next call, and
// reads ignore it.
class MemoryDB : public svc::dbIntf {
 public:
  absl::Status Del(std::string_view key) override {
    MutexLock lock(&mu_);
    if (fail_writes_) return absl::InternalError("disk on fire");
    // Erasing an absent key changes nothing and still returns OK.
    data_.erase(std::string(key));
    return absl::OkStatus();
  }
  absl::StatusOr<std::string> Get(std::string_view key) override {
    MutexLock lock(&mu_);
    // Counted before the lookup, so one hit and one miss give 2.
    ++gets_;
    auto it = data_.find(std::string(key));
    if (it == data_.end()) return absl::NotFoundError("Key not found");
    return it->second;
  }
  absl::Status Set(std::string_view key, std::string_view value) override {
    MutexLock lock(&mu_);
    if (fail_writes_) return absl::InternalError("disk on fire");
    // Replaces the value of an existing key.
    data_[std::string(key)] = std::string(value);
    return absl::OkStatus();
  }

  void FailWrites(bool fail) {
    MutexLock lock(&mu_);
    fail_writes_ = fail;
  }
  int gets() {
    MutexLock lock(&mu_);
    return gets_;
  }

 private:
  Mutex mu_;
  std::map<std::string, std::string> data_ ABSL_GUARDED_BY(mu_);
  bool fail_writes_ ABSL_GUARDED_BY(mu_) = false;
  int gets_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace kavo::testing

#endif  // KAVO_TESTS_SUPPORT_MEMORY_DB_H_
