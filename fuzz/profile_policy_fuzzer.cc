// Fuzzes the connect-profile policy. Properties, each of which aborts (and so
// makes libFuzzer keep the input) when it fails:
//  - the check does not crash and stays within the sanitizers' rules;
//  - its cost is linear: the bytes it examines stay within a fixed multiple
//    of the profile's size, whatever the profile's shape;
//  - a refusal names a line of the profile and quotes nothing but printable
//    text of bounded length;
//  - every accepted profile, read again line by line by the deliberately
//    simple reader below, holds only directives and inline blocks of the
//    allowlist, each in a place where the allowlist allows it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "profile/profile.h"

namespace {

using kavo::profile::Place;

// Bytes the check may examine per byte of the profile. Each line is scanned
// a fixed number of times (the two byte searches, the line break, the
// control bytes, the split, two closing-tag tests), plus a constant per line
// for the tag names.
constexpr size_t kExaminedPerByte = 16;

[[noreturn]] void Fail(const char* property, std::string_view detail) {
  std::fprintf(stderr, "profile_policy: property violated: %s: %.*s\n",
               property, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool IsSimpleBlank(char c) { return c == ' ' || c == '\t'; }

// Words of a line as a plain reader sees them: separated by spaces and tabs;
// a word that begins with a quote runs to the same quote, and one that
// begins with '#' or ';' starts a comment. No escapes.
std::vector<std::string_view> SimpleWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSimpleBlank(line[i])) ++i;
    if (i == line.size()) break;
    if (line[i] == '"' || line[i] == '\'') {
      const size_t close = line.find(line[i], i + 1);
      if (close == std::string_view::npos) {
        words.push_back(line.substr(i + 1));
        break;
      }
      words.push_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (line[i] == '#' || line[i] == ';') break;
    size_t end = i;
    while (end < line.size() && !IsSimpleBlank(line[end])) ++end;
    words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

bool IsOpt(std::string_view word) {
  return word.size() == 3 && (word[0] | 0x20) == 'o' &&
         (word[1] | 0x20) == 'p' && (word[2] | 0x20) == 't';
}

// Reads an accepted profile again and fails when a line names anything the
// allowlist does not allow where it stands.
void CheckAcceptedProfile(std::string_view profile) {
  bool in_connection = false;
  bool in_data = false;
  std::string data_close;
  size_t pos = 0;
  bool first = true;
  while (pos < profile.size()) {
    size_t end = profile.find('\n', pos);
    if (end == std::string_view::npos) end = profile.size();
    std::string_view line = profile.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    first = false;
    std::string_view trimmed = line;
    while (!trimmed.empty() && IsSimpleBlank(trimmed.front())) {
      trimmed.remove_prefix(1);
    }

    if (in_connection && trimmed.starts_with("</connection>")) {
      in_connection = false;
      in_data = false;
      continue;
    }
    if (in_data) {
      if (trimmed.starts_with(data_close)) in_data = false;
      continue;
    }
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;

    const Place place = in_connection ? Place::kConnection : Place::kTopLevel;
    std::vector<std::string_view> words = SimpleWords(trimmed);
    if (words.empty()) Fail("accepted a line without words", line);
    if (words.size() == 1 && words[0].size() >= 2 && words[0].front() == '<' &&
        words[0].back() == '>') {
      const std::string_view name = words[0].substr(1, words[0].size() - 2);
      if (!kavo::profile::IsAllowedInlineBlock(name, place)) {
        Fail("accepted an inline block outside the allowlist", name);
      }
      if (name == "connection") {
        in_connection = true;
      } else {
        in_data = true;
        data_close = "</" + std::string(name) + ">";
      }
      continue;
    }
    size_t first_word = 0;
    while (words.size() - first_word >= 3 && words[first_word] == "setenv" &&
           IsOpt(words[first_word + 1])) {
      first_word += 2;
    }
    if (!kavo::profile::IsAllowedDirective(words[first_word], place)) {
      Fail("accepted a directive outside the allowlist", words[first_word]);
    }
  }
}

void CheckRefusal(const absl::Status& status, std::string_view profile) {
  if (status.code() != absl::StatusCode::kPermissionDenied) {
    Fail("refused with another code", status.ToString());
  }
  const std::string text(status.message());
  constexpr std::string_view kPrefix = "connect profile refused: line ";
  if (!std::string_view(text).starts_with(kPrefix) || text.size() > 200) {
    Fail("refusal text of another form", text);
  }
  size_t i = kPrefix.size();
  size_t line = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    line = line * 10 + static_cast<size_t>(text[i] - '0');
    ++i;
  }
  size_t lines = 1;
  for (char c : profile) lines += c == '\n';
  if (line == 0 || line > lines || text.substr(i, 2) != ": ") {
    Fail("refusal names no line of the profile", text);
  }
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) Fail("refusal quotes unprintable bytes", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view profile(reinterpret_cast<const char*>(data), size);
  kavo::profile::CheckStats stats;
  const absl::Status status = kavo::profile::CheckProfile(profile, &stats);
  if (stats.bytes_examined > kExaminedPerByte * (size + 1)) {
    Fail("examined more than a fixed multiple of the profile's size",
         std::to_string(stats.bytes_examined) + " bytes for " +
             std::to_string(size));
  }
  if (status.ok()) {
    CheckAcceptedProfile(profile);
  } else {
    CheckRefusal(status, profile);
  }
  return 0;
}
