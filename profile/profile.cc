#include "profile/profile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace kavo::profile {
namespace {

// The tunnel program reads its configuration with a 257-byte line buffer and
// fails on a line that fills it (255 bytes and the '\n', or more); older
// versions read 255 bytes at a time and took the rest of a longer line as a
// line of its own. Lines of at most 254 bytes before the '\n' are read whole
// by every version.
constexpr size_t kMaxLineLength = 254;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// When a directive of the policy table is refused. An inline block of the
// directive's name is refused unless the rule says its lines are data.
enum class When {
  kAlways,         // in any form
  kLine,           // as a line, unless its first argument is one of `keep`
  kWithArgument,   // as a line with an argument (a file); alone it prompts
  kThirdArgument,  // as a line whose third argument is there and not `keep`
  kEnvironment,    // as a line setting a variable other than the safe ones
};

struct Rule {
  std::string_view name;  // lower case
  When when;
  bool block_is_data;  // `<name>...</name>` is data of the profile
  std::string_view reason;
  std::span<const std::string_view> keep = {};
};

constexpr std::string_view kRunsProgram = "runs a program";
constexpr std::string_view kLoadsCode = "loads code";
constexpr std::string_view kReadsFile = "reads a file outside the profile";
constexpr std::string_view kWritesFile = "writes a file";
constexpr std::string_view kReadsWritesFile = "reads and writes a file";
constexpr std::string_view kLeavesControl =
    "takes the program out of the service's control";

// Arguments that name no file: `dh none` turns the parameters off; the proxy
// credentials may be asked for ("stdin", "auto", "auto-nct") or come from an
// inline <http-proxy-user-pass> block (an empty third argument).
constexpr std::array<std::string_view, 1> kDhKeep = {"none"};
constexpr std::array<std::string_view, 4> kHttpProxyKeep = {
    "", "auto", "auto-nct", "stdin"};
constexpr std::array<std::string_view, 1> kSocksProxyKeep = {"stdin"};

// The directives a profile may not hold, sorted by name. Every script hook of
// the tunnel program's manual page is here, and every directive that names a
// file or directory of its own choosing; the key and certificate directives
// are allowed as inline blocks only, which keeps their data inside the
// profile. `management-*` shares the entry of `management`.
constexpr Rule kRules[] = {
    {"allow-nonadmin", When::kAlways, false,
     "changes the system's adapter permissions"},
    {"askpass", When::kWithArgument, false, kReadsFile},
    {"auth-gen-token-secret", When::kLine, true, kReadsFile},
    {"auth-user-pass", When::kWithArgument, true, kReadsFile},
    {"auth-user-pass-verify", When::kAlways, false, kRunsProgram},
    {"ca", When::kLine, true, kReadsFile},
    {"capath", When::kAlways, false, kReadsFile},
    {"cd", When::kAlways, false,
     "changes the directory where files and code are looked up"},
    {"cert", When::kLine, true, kReadsFile},
    {"chroot", When::kAlways, false, "changes the program's root directory"},
    {"client-config-dir", When::kAlways, false, kReadsFile},
    {"client-connect", When::kAlways, false, kRunsProgram},
    {"client-crresponse", When::kAlways, false, kRunsProgram},
    {"client-disconnect", When::kAlways, false, kRunsProgram},
    {"config", When::kAlways, false, "reads another file"},
    {"crl-verify", When::kLine, true, kReadsFile},
    {"cryptoapicert", When::kAlways, false,
     "uses a key from the system's certificate store"},
    {"daemon", When::kAlways, false, kLeavesControl},
    {"dh", When::kLine, true, kReadsFile, kDhKeep},
    {"dns-updown", When::kAlways, false, kRunsProgram},
    {"down", When::kAlways, false, kRunsProgram},
    {"engine", When::kAlways, false, kLoadsCode},
    {"extra-certs", When::kLine, true, kReadsFile},
    {"genkey", When::kAlways, false, kWritesFile},
    {"http-proxy", When::kThirdArgument, false, kReadsFile, kHttpProxyKeep},
    {"http-proxy-user-pass", When::kLine, true, kReadsFile},
    {"ifconfig-pool-persist", When::kAlways, false, kReadsWritesFile},
    {"ipchange", When::kAlways, false, kRunsProgram},
    {"iproute", When::kAlways, false, kRunsProgram},
    {"key", When::kLine, true, kReadsFile},
    {"learn-address", When::kAlways, false, kRunsProgram},
    {"log", When::kAlways, false, kWritesFile},
    {"log-append", When::kAlways, false, kWritesFile},
    {"management", When::kAlways, false, "opens a control port"},
    {"msg-channel", When::kAlways, false,
     "talks to a control channel of the profile's choosing"},
    {"pause-exit", When::kAlways, false, kLeavesControl},
    {"pkcs11-id", When::kAlways, false, kLoadsCode},
    {"pkcs11-id-management", When::kAlways, false, kLoadsCode},
    {"pkcs11-providers", When::kAlways, false, kLoadsCode},
    {"pkcs12", When::kLine, true, kReadsFile},
    {"plugin", When::kAlways, false, kLoadsCode},
    {"port-share", When::kThirdArgument, false, kWritesFile},
    {"providers", When::kAlways, false, kLoadsCode},
    {"replay-persist", When::kAlways, false, kReadsWritesFile},
    {"route-pre-down", When::kAlways, false, kRunsProgram},
    {"route-up", When::kAlways, false, kRunsProgram},
    {"script-security", When::kAlways, false, "changes which programs may run"},
    {"secret", When::kLine, true, kReadsFile},
    {"setenv", When::kEnvironment, false,
     "sets the environment of the programs it runs"},
    {"socks-proxy", When::kThirdArgument, false, kReadsFile, kSocksProxyKeep},
    {"status", When::kAlways, false, kWritesFile},
    {"tls-auth", When::kLine, true, kReadsFile},
    {"tls-crypt", When::kLine, true, kReadsFile},
    {"tls-crypt-v2", When::kLine, true, kReadsFile},
    {"tls-crypt-v2-verify", When::kAlways, false, kRunsProgram},
    {"tls-export-cert", When::kAlways, false, kWritesFile},
    {"tls-verify", When::kAlways, false, kRunsProgram},
    {"tmp-dir", When::kAlways, false, "chooses where temporary files go"},
    {"up", When::kAlways, false, kRunsProgram},
    {"win-sys", When::kAlways, false,
     "chooses where the system programs it runs are found"},
    {"writepid", When::kAlways, false, kWritesFile},
};

static_assert(std::is_sorted(std::begin(kRules), std::end(kRules),
                             [](const Rule& a, const Rule& b) {
                               return a.name < b.name;
                             }),
              "kRules must stay sorted for the binary search");

constexpr std::string_view kManagementPrefix = "management-";

// Variables `setenv` may set: the tunnel program's own switches, and the
// IV_/UV_ variables it reports to the server. None of them changes how a
// program is found or loaded, which other names (PATH, LD_PRELOAD, ...) do
// for the programs the tunnel program starts.
constexpr std::string_view kSafeVariables[] = {
    "CLIENT_CERT", "FORWARD_COMPATIBLE", "GENERIC_CONFIG", "PUSH_PEER_INFO",
    "REMOTE_RANDOM_HOSTNAME"};

// This abseil's string_view is not std::string_view, so the few string
// helpers needed here are written out.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// The tunnel program's blank space: isspace() of the C locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

std::string_view TrimLeadingBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

bool AllBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsBlank);
}

// Whether `name` may appear in an error message: a short word that cannot
// carry anything of the profile but a directive's name.
bool IsShowable(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_'; });
}

absl::Status Refuse(size_t line, std::string_view what) {
  std::string message = "connect profile refused: line ";
  message += std::to_string(line);
  message += ": ";
  message += what;
  return absl::PermissionDeniedError(message);
}

absl::Status RefuseDirective(size_t line, std::string_view name,
                             std::string_view reason) {
  std::string what;
  if (IsShowable(name)) {
    what = "directive '";
    what += name;
    what += "' ";
  } else {
    what = "a directive ";
  }
  what += reason;
  return Refuse(line, what);
}

// "inline block <name>" when the name can be shown, "an inline block" if not.
std::string BlockName(std::string_view name) {
  if (!IsShowable(name)) return "an inline block";
  std::string text = "inline block <";
  text += name;
  text += '>';
  return text;
}

// Whether `line`, after leading blank space, begins with "</name>"; `rest` is
// what follows the tag. The comparison is exact, as the tunnel program's.
bool ClosesBlock(std::string_view line, std::string_view name,
                 std::string_view* rest) {
  line = TrimLeadingBlank(line);
  if (line.size() < name.size() + 3 || line[0] != '<' || line[1] != '/' ||
      line.substr(2, name.size()) != name || line[name.size() + 2] != '>') {
    return false;
  }
  *rest = line.substr(name.size() + 3);
  return true;
}

bool IsKept(std::span<const std::string_view> keep, std::string_view arg) {
  return std::find(keep.begin(), keep.end(), arg) != keep.end();
}

bool IsSafeVariable(std::string_view name) {
  if (StartsWithIgnoreCase(name, "IV_") || StartsWithIgnoreCase(name, "UV_")) {
    return true;
  }
  return std::any_of(
      std::begin(kSafeVariables), std::end(kSafeVariables),
      [name](std::string_view safe) { return EqualsIgnoreCase(name, safe); });
}

// One pass over a profile. Holds the block being read and buffers reused from
// line to line.
class Checker {
 public:
  absl::Status Run(std::string_view profile);

 private:
  enum class SplitResult { kOk, kOpenQuote, kBadBackslash };

  // Splits `text` (one line, with its '\n' if it has one) into words_ as the
  // tunnel program does.
  SplitResult Split(std::string_view text);

  // Checks the line of directive context whose words are in words_; opens a
  // block when the line is an opening tag.
  absl::Status CheckDirective(size_t line);

  const Rule* Lookup(std::string_view name);

  // Refuses `name`, which begins with "--": the tunnel program drops the
  // dashes of a directive in a file, so the name stands for the directive
  // after them. Gives that directive's reason when the policy has one.
  absl::Status RefuseLeadingDashes(size_t line, std::string_view name);

  std::vector<std::string> words_;
  size_t word_count_ = 0;
  std::string lower_;

  // The <connection> block being read (its lines are directives), and the
  // data block being read, at the top level or inside the connection. The
  // names are copies: the words they come from are reused by the next line.
  std::string connection_;
  size_t connection_line_ = 0;
  bool in_connection_ = false;
  std::string data_;
  size_t data_line_ = 0;
  bool in_data_ = false;
};

const Rule* Checker::Lookup(std::string_view name) {
  lower_.resize(name.size());
  std::transform(name.begin(), name.end(), lower_.begin(), AsciiLower);
  std::string_view key = lower_;
  if (key.starts_with(kManagementPrefix)) key = "management";
  const Rule* it = std::lower_bound(
      std::begin(kRules), std::end(kRules), key,
      [](const Rule& rule, std::string_view k) { return rule.name < k; });
  if (it == std::end(kRules) || it->name != key) return nullptr;
  return it;
}

absl::Status Checker::RefuseLeadingDashes(size_t line, std::string_view name) {
  const Rule* rule = Lookup(name.substr(2));
  return RefuseDirective(
      line, name,
      rule != nullptr ? rule->reason : "is written with a leading '--'");
}

// The state machine of the tunnel program's line parser: a word begins at the
// first non-blank byte; '"' and '\'' open a quoted word only there; a
// backslash (outside single quotes) escapes the next byte, which must be '\\',
// '"' or blank; '#' or ';' where a word would begin ends the line, even after
// a backslash. The parser sees the line followed by a NUL, which counts as
// blank; a backslash before it leaves the word unfinished, an error there.
Checker::SplitResult Checker::Split(std::string_view text) {
  enum State { kInitial, kQuoted, kUnquoted, kSingleQuoted };
  // The bytes that end a word or begin an escape in each state of a word.
  auto Special = [](State state, char c) {
    switch (state) {
      case kUnquoted:
        return c == '\\' || IsBlank(c);
      case kQuoted:
        return c == '\\' || c == '"';
      case kSingleQuoted:
        return c == '\'';
      case kInitial:
        break;
    }
    return true;
  };
  State state = kInitial;
  bool backslash = false;
  word_count_ = 0;
  std::string* word = nullptr;
  auto begin_word = [&] {
    if (word_count_ == words_.size()) words_.emplace_back();
    word = &words_[word_count_++];
    word->clear();
  };
  for (size_t i = 0; i <= text.size(); ++i) {
    // Inside a word, copy the run of bytes that cannot end it or start an
    // escape in one step; the state machine below takes the byte after it.
    if (state != kInitial && !backslash) {
      size_t run = i;
      while (run < text.size() && !Special(state, text[run])) ++run;
      if (run > i) {
        word->append(text.data() + i, run - i);
        i = run;
      }
    }
    const char in = i < text.size() ? text[i] : '\0';
    const bool blank = in == '\0' || IsBlank(in);
    if (!backslash && in == '\\' && state != kSingleQuoted) {
      backslash = true;
      continue;
    }
    char out = '\0';
    bool done = false;
    switch (state) {
      case kInitial:
        if (blank) break;
        if (in == '#' || in == ';') return SplitResult::kOk;
        begin_word();
        if (!backslash && in == '"') {
          state = kQuoted;
        } else if (!backslash && in == '\'') {
          state = kSingleQuoted;
        } else {
          out = in;
          state = kUnquoted;
        }
        break;
      case kUnquoted:
        if (!backslash && blank) {
          done = true;
        } else {
          out = in;
        }
        break;
      case kQuoted:
        if (!backslash && in == '"') {
          done = true;
        } else {
          out = in;
        }
        break;
      case kSingleQuoted:
        if (in == '\'') {
          done = true;
        } else {
          out = in;
        }
        break;
    }
    if (done) state = kInitial;
    if (backslash && out != '\0' && out != '\\' && out != '"' &&
        !IsBlank(out)) {
      return SplitResult::kBadBackslash;
    }
    backslash = false;
    if (out != '\0') word->push_back(out);
  }
  if (state == kQuoted || state == kSingleQuoted) {
    return SplitResult::kOpenQuote;
  }
  if (state != kInitial) return SplitResult::kBadBackslash;
  return SplitResult::kOk;
}

absl::Status Checker::CheckDirective(size_t line) {
  std::span<const std::string> words(words_.data(), word_count_);
  std::string_view name = words[0];

  // A single word "<name>" opens an inline block; the tunnel program hands
  // its lines to the directive `name` in place of a file.
  if (words.size() == 1 && name.size() >= 2 && name.front() == '<' &&
      name.back() == '>') {
    std::string_view block = name.substr(1, name.size() - 2);
    if (block.starts_with("--")) return RefuseLeadingDashes(line, block);
    const Rule* rule = Lookup(block);
    if (rule != nullptr && !rule->block_is_data) {
      return RefuseDirective(line, block, rule->reason);
    }
    if (!in_connection_ && EqualsIgnoreCase(block, "connection")) {
      in_connection_ = true;
      connection_ = block;
      connection_line_ = line;
    } else {
      in_data_ = true;
      data_ = block;
      data_line_ = line;
    }
    return absl::OkStatus();
  }

  // "setenv opt <directive> ..." is <directive>, tolerated if unknown.
  while (words.size() >= 3 && EqualsIgnoreCase(words[0], "setenv") &&
         EqualsIgnoreCase(words[1], "opt")) {
    words = words.subspan(2);
  }
  name = words[0];
  std::span<const std::string> args = words.subspan(1);

  if (name.starts_with("--")) return RefuseLeadingDashes(line, name);

  const Rule* rule = Lookup(name);
  if (rule == nullptr) return absl::OkStatus();
  bool refused = false;
  switch (rule->when) {
    case When::kAlways:
      refused = true;
      break;
    case When::kLine:
      refused = args.empty() || !IsKept(rule->keep, args[0]);
      break;
    case When::kWithArgument:
      refused = !args.empty();
      break;
    case When::kThirdArgument:
      refused = args.size() >= 3 && !IsKept(rule->keep, args[2]);
      break;
    case When::kEnvironment:
      refused = args.empty() || !IsSafeVariable(args[0]);
      break;
  }
  if (refused) return RefuseDirective(line, name, rule->reason);
  return absl::OkStatus();
}

absl::Status Checker::Run(std::string_view profile) {
  // A NUL ends a line early for the tunnel program's parser, and Ctrl-Z ends
  // a text file read on Windows: either would make it read less than this
  // check did, in ways that depend on the platform.
  const size_t bad_byte = std::min(profile.find('\0'), profile.find('\x1a'));

  size_t line = 0;
  size_t pos = 0;
  while (pos < profile.size()) {
    const size_t newline = profile.find('\n', pos);
    const bool has_newline = newline != std::string_view::npos;
    const size_t end = has_newline ? newline : profile.size();
    const std::string_view raw = profile.substr(pos, end - pos);
    const std::string_view with_newline =
        profile.substr(pos, end - pos + (has_newline ? 1 : 0));
    ++line;
    pos = end + 1;

    if (bad_byte < end + 1) {
      return Refuse(line, profile[bad_byte] == '\0'
                              ? "contains a NUL byte"
                              : "contains a Ctrl-Z byte, which ends a "
                                "text file on Windows");
    }

    std::string_view rest;
    // The tunnel program reads a <connection> block whole up to its closing
    // line before it parses the lines inside, so that line ends the block
    // even when an inner block is still open.
    if (in_connection_ && ClosesBlock(raw, connection_, &rest)) {
      if (in_data_) {
        return Refuse(line, BlockName(data_) +
                                " is not closed before its <connection> "
                                "block ends");
      }
      if (!AllBlank(rest)) {
        return Refuse(
            line, "text after the closing tag of " + BlockName(connection_));
      }
      in_connection_ = false;
      continue;
    }

    if (in_data_) {
      if (ClosesBlock(raw, data_, &rest)) {
        if (!AllBlank(rest)) {
          return Refuse(line,
                        "text after the closing tag of " + BlockName(data_));
        }
        in_data_ = false;
        continue;
      }
      // The tunnel program reads a long line in pieces, and a piece that
      // begins with the closing tag would close the block.
      if (raw.size() > kMaxLineLength &&
          raw.find("</") != std::string_view::npos) {
        return Refuse(line, "is longer than " + std::to_string(kMaxLineLength) +
                                " bytes and holds '</' inside " +
                                BlockName(data_));
      }
      continue;
    }

    if (raw.size() > kMaxLineLength) {
      return Refuse(
          line, "is longer than " + std::to_string(kMaxLineLength) + " bytes");
    }
    std::string_view text = with_newline;
    if (line == 1 && text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    }
    switch (Split(text)) {
      case SplitResult::kOk:
        break;
      case SplitResult::kOpenQuote:
        return Refuse(line, "has a quotation that is not closed");
      case SplitResult::kBadBackslash:
        return Refuse(line,
                      "has a backslash before a character it cannot "
                      "escape");
    }
    if (word_count_ == 0) continue;
    if (absl::Status status = CheckDirective(line); !status.ok()) {
      return status;
    }
  }

  if (in_data_) return Refuse(data_line_, BlockName(data_) + " is not closed");
  if (in_connection_) {
    return Refuse(connection_line_, BlockName(connection_) + " is not closed");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CheckProfile(std::string_view profile) {
  return Checker().Run(profile);
}

}  // namespace kavo::profile
