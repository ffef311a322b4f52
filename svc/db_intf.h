// The store interface that the core service uses. kvdb::KVDB is its one
// implementation; tests may use a fake.
#ifndef KAVO_SVC_DB_INTF_H_
#define KAVO_SVC_DB_INTF_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kavo::svc {

// Implementations must be safe for concurrent use.
class dbIntf {
 public:
  virtual ~dbIntf() = default;

  // Removes `key`. Removing a key that is not there is no error.
  virtual absl::Status Del(std::string_view key) = 0;

  // The value stored under `key`, as a fresh copy. A missing key is an error
  // (for KVDB: NotFound with the text "Key not found").
  virtual absl::StatusOr<std::string> Get(std::string_view key) = 0;

  // Stores `value` under `key`, replacing any earlier value.
  virtual absl::Status Set(std::string_view key, std::string_view value) = 0;
};

}  // namespace kavo::svc

#endif  // KAVO_SVC_DB_INTF_H_
