// Finds what is left of a secret in the files of a directory tree, for tests
// that prove a secret was erased from disk.
#ifndef KAVO_TESTS_SUPPORT_SECRET_SCAN_H_
#define KAVO_TESTS_SUPPORT_SECRET_SCAN_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kavo::testing {

// Every place where a piece of `secret` of `piece` bytes (the whole secret
// when shorter) occurs in a regular file under `dir`, as
// "<file> at <offset>: <piece>"; empty when none does. A piece of 8 bytes of
// random text does not occur by chance, yet a remnant of a page that holds
// only part of the secret is still found.
inline std::vector<std::string> PiecesOfSecretIn(const std::string& dir,
                                                 std::string_view secret,
                                                 size_t piece = 8) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  piece = std::min(piece, secret.size());
  if (piece == 0) return found;
  // Every piece of the secret, so that each file is read in one pass (a
  // store file on Windows spans its whole map, 64 MiB).
  std::unordered_set<std::string_view> pieces;
  for (size_t start = 0; start + piece <= secret.size(); ++start) {
    pieces.insert(secret.substr(start, piece));
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const std::string_view all(content);
    for (size_t at = 0; at + piece <= all.size(); ++at) {
      auto hit = pieces.find(all.substr(at, piece));
      if (hit == pieces.end()) continue;
      found.push_back(entry.path().string() + " at " + std::to_string(at) +
                      ": " + std::string(*hit));
      break;  // one finding per file is proof enough
    }
  }
  return found;
}

}  // namespace kavo::testing

#endif  // KAVO_TESTS_SUPPORT_SECRET_SCAN_H_
