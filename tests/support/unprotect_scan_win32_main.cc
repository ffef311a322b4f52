// kavo-test-unprotect: test-only, Windows. Finds every value protected for
// the user (platform::ProtectForUser) in the files directly under a
// directory, wherever it lies in them (a live entry or a freed page), and
// writes what each decrypts to as a file of its own, so that a test running
// on another system can scan the plain bytes for what must be gone.
//
//   kavo-test-unprotect <store dir> <output dir>
//
// Writes <output dir>\<file name>.<offset> for each protected value found at
// that offset of that file, and prints "unreadable <file name>" for each
// file it could not read, then "remnants N" (marks whose blob does not
// decrypt) and "decrypted N" on standard output.
// Exit status 0, or 2 on a usage error or when the directory cannot be
// listed.
//
// A protected value is its mark followed by the data protection API's blob,
// and the store does not keep the blob's length next to it: the length is
// read from the blob's own length fields. The API refuses a blob that is
// cut short or changed, so a mark whose blob does not decrypt is a remnant
// that holds no recoverable value; it is counted, not reported.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/user_secret.h"

namespace {

// What ProtectForUser puts before the blob (platform/user_secret_win32.cc).
constexpr std::string_view kMark("\0dpapi1\0", 8);
// The length of the data protection API's blob at the start of `bytes`, from
// its length fields (Windows and Wine lay it out alike): the version and
// provider, the master key's version and name, the flags, then fields of
// fixed size and fields of four bytes of length followed by that many bytes.
// 0 when the fields run past the end of `bytes`.
size_t BlobLength(std::string_view bytes) {
  size_t at = 0;
  auto skip = [&](size_t n) {
    if (n > bytes.size() - at) return false;
    at += n;
    return true;
  };
  auto skip_counted = [&] {
    uint32_t n = 0;
    if (bytes.size() - at < sizeof n) return false;
    std::memcpy(&n, bytes.data() + at, sizeof n);
    at += sizeof n;
    return skip(n);
  };
  const bool fits = skip(4 + 16 + 4 + 16 + 4) &&
                    skip_counted() &&  // description
                    skip(4 + 4) &&     // cipher and its key length
                    skip_counted() &&  // salt
                    skip_counted() &&  // HMAC key
                    skip(4 + 4) &&     // hash and its length
                    skip_counted() &&  // second HMAC key
                    skip_counted() &&  // cipher text
                    skip_counted();    // signature
  return fits ? at : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kavo-test-unprotect STORE_DIR OUTPUT_DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path store = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  fs::create_directories(output, ec);
  int decrypted = 0;
  int remnants = 0;
  for (const auto& entry : fs::directory_iterator(store, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::error_code size_error;
    if (!in.is_open() || content.size() != entry.file_size(size_error)) {
      // The store's lock file is held by the running service; it holds no
      // values.
      std::printf("unreadable %s\n", entry.path().filename().string().c_str());
      continue;
    }
    const std::string_view all(content);
    for (size_t at = all.find(kMark); at != std::string_view::npos;
         at = all.find(kMark, at + 1)) {
      const size_t length = BlobLength(all.substr(at + kMark.size()));
      std::string plain;
      if (length == 0 || !kavo::platform::UnprotectForUser(
                              all.substr(at, kMark.size() + length), &plain)
                              .empty()) {
        ++remnants;
        continue;
      }
      const fs::path name = output / (entry.path().filename().string() + "." +
                                      std::to_string(at));
      std::ofstream(name, std::ios::binary) << plain;
      ++decrypted;
    }
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s\n", store.string().c_str());
    return 2;
  }
  std::printf("remnants %d\ndecrypted %d\n", remnants, decrypted);
  return 0;
}
