// A process of its own for the store's tests.
//
//   kvdb_test_helper open <dir>             opens the store; prints "opened"
//                                           and exits 0, or prints the error
//                                           and exits 1
//   kvdb_test_helper set <dir> <key> <val>  opens the store, stores the value,
//                                           prints "stored" and waits to be
//                                           killed
//   kvdb_test_helper wait                   prints "ready" and waits to be
//                                           killed
//   kvdb_test_helper churn <dir>            opens the store, stores "keep" =
//                                           "kept", prints "churning", then
//                                           stores "JWT" = "t<n>" and removes
//                                           it, for n = 0, 1, ..., until
//                                           killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kvdb/kvdb.h"

namespace {

void Say(absl::string_view line) {
  std::string s(line.data(), line.size());
  s += '\n';
  // One write and a flush, so the reader sees the whole line at once.
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() ||
      std::fflush(stdout) != 0) {
    std::_Exit(3);
  }
}

[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
    Say("ready");
    WaitForever();
  }
  if (argc == 3 && std::strcmp(argv[1], "open") == 0) {
    auto db = kavo::kvdb::NewDB(argv[2]);
    if (!db.ok()) {
      Say(db.status().message());
      return 1;
    }
    Say("opened");
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "set") == 0) {
    auto db = kavo::kvdb::NewDB(argv[2]);
    if (!db.ok()) {
      Say(db.status().message());
      return 1;
    }
    absl::Status s = (*db)->Set(argv[3], argv[4]);
    if (!s.ok()) {
      Say(s.message());
      return 1;
    }
    Say("stored");
    WaitForever();
  }
  if (argc == 3 && std::strcmp(argv[1], "churn") == 0) {
    auto db = kavo::kvdb::NewDB(argv[2]);
    if (!db.ok()) {
      Say(db.status().message());
      return 1;
    }
    if (absl::Status s = (*db)->Set("keep", "kept"); !s.ok()) {
      Say(s.message());
      return 1;
    }
    Say("churning");
    for (unsigned long n = 0;; ++n) {
      absl::Status s = (*db)->Set("JWT", "t" + std::to_string(n));
      if (s.ok()) s = (*db)->Del("JWT");
      if (!s.ok()) {
        Say(s.message());
        return 1;
      }
    }
  }
  Say("usage: kvdb_test_helper open <dir> | set <dir> <key> <value> | wait | "
      "churn <dir>");
  return 2;
}
