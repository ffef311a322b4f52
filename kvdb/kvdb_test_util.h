// Shared by the store's tests on every system.
#ifndef KAVO_KVDB_KVDB_TEST_UTIL_H_
#define KAVO_KVDB_KVDB_TEST_UTIL_H_

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvdb/kvdb.h"
#include "platform/private_dir.h"

namespace kavo::kvdb {

namespace fs = std::filesystem;

// The error's text as a std::string (this abseil's string_view is its own
// type, not std::string_view).
inline std::string Msg(const absl::Status& s) {
  return std::string(s.message());
}

inline const absl::Status& StatusOf(const absl::Status& s) { return s; }
template <typename T>
const absl::Status& StatusOf(const absl::StatusOr<T>& s) {
  return s.status();
}

// Matches a Status or StatusOr that failed with exactly `code` and `text`.
MATCHER_P2(StatusIs, code, text, "") {
  const absl::Status& s = StatusOf(arg);
  *result_listener << "which is " << s;
  return s.code() == code && Msg(s) == text;
}

inline auto KeyNotFound() {
  return StatusIs(absl::StatusCode::kNotFound, std::string("Key not found"));
}

// `size` random letters and digits: a value that no other bytes of the
// store match by chance.
inline std::string RandomSecret(size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out(size, ' ');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

// The names of the files in the store directory `dir`, leaving out the file
// that carries the hold on Windows.
inline std::vector<std::string> StoreFileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != platform::PrivateDirectory::kHoldFileName) {
      names.push_back(name);
    }
  }
  return names;
}

// A fresh directory per test, removed afterwards. The store's own directory
// is `dir_ / "db"`, which does not exist until a test opens it.
class KvdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("kvdb." + RandomSecret(12));
    std::error_code ec;
    ASSERT_TRUE(fs::create_directory(dir_, ec)) << dir_ << ": " << ec;
    dbPath_ = (dir_ / "db").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens the store as a service that is not elevated would, whoever runs
  // the tests: its access lists are then the same on every run.
  std::unique_ptr<KVDB> Open() {
    auto db = NewDB(dbPath_, /*elevated=*/false);
    EXPECT_TRUE(db.ok()) << db.status();
    return db.ok() ? *std::move(db) : nullptr;
  }

  fs::path dir_;
  std::string dbPath_;
};

}  // namespace kavo::kvdb

#endif  // KAVO_KVDB_KVDB_TEST_UTIL_H_
