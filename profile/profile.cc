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

// What a row of the allowlist asks of a directive's arguments.
enum class Args {
  kAny,       // any arguments
  kNone,      // none: alone it asks for the data, with an argument it reads
              // a file
  kInline,    // only as an inline block, unless the first argument is one
              // of `keep`
  kThird,     // a third argument only when it is one of `keep`
  kVariable,  // a variable that changes nothing about which program runs
};

// Where a row's directive may stand, and whether `<name>` is an inline block
// of the profile's data.
enum Flags : unsigned {
  kTop = 0,          // at the top level only
  kConnection = 1u,  // also inside a <connection> block
  kBlock = 2u,       // `<name>...</name>` holds the directive's data
};

struct Allowed {
  std::string_view name;  // lower case, as the tunnel program knows it
  Args args;
  unsigned flags;
  // Why the condition on the arguments exists; the text of the refusal when
  // it is not met. Empty for rows without a condition.
  std::string_view reason = {};
  std::span<const std::string_view> keep = {};
};

// Arguments that name no file: `dh none` turns the parameters off; the proxy
// credentials may be asked for ("stdin", "auto", "auto-nct") or come from an
// inline <http-proxy-user-pass> block (an empty third argument).
constexpr std::array<std::string_view, 1> kDhKeep = {"none"};
constexpr std::array<std::string_view, 4> kHttpProxyKeep = {
    "", "auto", "auto-nct", "stdin"};
constexpr std::array<std::string_view, 1> kSocksProxyKeep = {"stdin"};

constexpr std::string_view kReadsFileOutside =
    "reads a file outside the profile";

// The directives a profile may hold, sorted by name: the client-side options
// of the tunnel program's manual that configure the tunnel and neither run a
// program, load code, open a control channel, nor read or write a file
// outside the profile. Rows marked kConnection are the options the manual
// allows inside a <connection> block.
constexpr Allowed kAllowed[] = {
    {"allow-compression", Args::kAny, kTop},
    {"allow-pull-fqdn", Args::kAny, kTop},
    {"allow-recursive-routing", Args::kAny, kTop},
    {"askpass", Args::kNone, kTop, kReadsFileOutside},
    {"auth", Args::kAny, kTop},
    {"auth-nocache", Args::kAny, kTop},
    {"auth-retry", Args::kAny, kTop},
    {"auth-user-pass", Args::kNone, kBlock,
     "reads a file; use an inline <auth-user-pass> block"},
    {"bind", Args::kAny, kConnection},
    {"block-ipv6", Args::kAny, kTop},
    {"block-outside-dns", Args::kAny, kTop},
    {"ca", Args::kInline, kBlock, "reads a file; use an inline <ca> block"},
    {"cert", Args::kInline, kBlock, "reads a file; use an inline <cert> block"},
    {"cipher", Args::kAny, kTop},
    {"client", Args::kAny, kTop},
    {"client-nat", Args::kAny, kTop},
    {"comp-lzo", Args::kAny, kTop},
    {"comp-noadapt", Args::kAny, kTop},
    {"compat-mode", Args::kAny, kTop},
    {"compress", Args::kAny, kTop},
    {"connect-retry", Args::kAny, kConnection},
    {"connect-retry-max", Args::kAny, kConnection},
    {"connect-timeout", Args::kAny, kConnection},
    {"crl-verify", Args::kInline, kBlock,
     "reads a file; use an inline <crl-verify> block"},
    {"data-ciphers", Args::kAny, kTop},
    {"data-ciphers-fallback", Args::kAny, kTop},
    {"dev", Args::kAny, kTop},
    // The service's command line names the adapter and its driver after the
    // profile, and the later value stands.
    {"dev-node", Args::kAny, kTop},
    {"dev-type", Args::kAny, kTop},
    // A server's option, kept because generated client profiles carry
    // `dh none` or a <dh> block, neither of which reaches outside the profile.
    {"dh", Args::kInline, kBlock, "reads a file; use an inline <dh> block",
     kDhKeep},
    {"dhcp-option", Args::kAny, kTop},
    {"dhcp-release", Args::kAny, kTop},
    {"dhcp-renew", Args::kAny, kTop},
    {"disable-dco", Args::kAny, kTop},
    {"disable-occ", Args::kAny, kTop},
    {"dns", Args::kAny, kTop},
    {"ecdh-curve", Args::kAny, kTop},
    // Writes its words to the tunnel program's log and does nothing else.
    {"echo", Args::kAny, kTop},
    {"errors-to-stderr", Args::kAny, kTop},
    {"explicit-exit-notify", Args::kAny, kConnection},
    {"extra-certs", Args::kInline, kBlock,
     "reads a file; use an inline <extra-certs> block"},
    {"fast-io", Args::kAny, kTop},
    {"float", Args::kAny, kConnection},
    {"fragment", Args::kAny, kConnection},
    {"hand-window", Args::kAny, kTop},
    {"http-proxy", Args::kThird, kConnection,
     "reads a file; use an inline <http-proxy-user-pass> block",
     kHttpProxyKeep},
    {"http-proxy-option", Args::kAny, kConnection},
    {"http-proxy-user-pass", Args::kInline, kBlock,
     "reads a file; use an inline <http-proxy-user-pass> block"},
    {"ifconfig", Args::kAny, kTop},
    {"ifconfig-ipv6", Args::kAny, kTop},
    {"ifconfig-nowarn", Args::kAny, kTop},
    // Names directives to skip if the program does not know them; every
    // line is still checked here, whatever it names.
    {"ignore-unknown-option", Args::kAny, kTop},
    {"inactive", Args::kAny, kTop},
    {"ip-win32", Args::kAny, kTop},
    {"keepalive", Args::kAny, kTop},
    {"key", Args::kInline, kBlock, "reads a file; use an inline <key> block"},
    {"key-direction", Args::kAny, kConnection},
    {"link-mtu", Args::kAny, kConnection},
    {"local", Args::kAny, kConnection},
    {"lport", Args::kAny, kConnection},
    {"machine-readable-output", Args::kAny, kTop},
    {"max-packet-size", Args::kAny, kTop},
    {"mssfix", Args::kAny, kConnection},
    {"mtu-disc", Args::kAny, kConnection},
    {"mtu-test", Args::kAny, kTop},
    {"mute", Args::kAny, kTop},
    {"mute-replay-warnings", Args::kAny, kTop},
    {"ncp-ciphers", Args::kAny, kTop},
    {"nobind", Args::kAny, kConnection},
    {"passtos", Args::kAny, kTop},
    {"peer-fingerprint", Args::kAny, kBlock},
    {"persist-key", Args::kAny, kTop},
    {"persist-local-ip", Args::kAny, kTop},
    {"persist-remote-ip", Args::kAny, kTop},
    {"persist-tun", Args::kAny, kTop},
    {"ping", Args::kAny, kTop},
    {"ping-exit", Args::kAny, kTop},
    {"ping-restart", Args::kAny, kTop},
    {"ping-timer-rem", Args::kAny, kTop},
    {"pkcs12", Args::kInline, kBlock,
     "reads a file; use an inline <pkcs12> block"},
    {"port", Args::kAny, kConnection},
    {"proto", Args::kAny, kConnection},
    {"proto-force", Args::kAny, kTop},
    {"pull", Args::kAny, kTop},
    {"pull-filter", Args::kAny, kTop},
    {"push-peer-info", Args::kAny, kTop},
    {"rcvbuf", Args::kAny, kTop},
    {"redirect-gateway", Args::kAny, kTop},
    {"redirect-private", Args::kAny, kTop},
    {"register-dns", Args::kAny, kTop},
    {"remote", Args::kAny, kConnection},
    {"remote-cert-eku", Args::kAny, kTop},
    {"remote-cert-ku", Args::kAny, kTop},
    {"remote-cert-tls", Args::kAny, kTop},
    {"remote-random", Args::kAny, kTop},
    {"remote-random-hostname", Args::kAny, kTop},
    {"reneg-bytes", Args::kAny, kTop},
    {"reneg-pkts", Args::kAny, kTop},
    {"reneg-sec", Args::kAny, kTop},
    {"replay-window", Args::kAny, kTop},
    {"resolv-retry", Args::kAny, kTop},
    {"route", Args::kAny, kTop},
    {"route-delay", Args::kAny, kTop},
    {"route-gateway", Args::kAny, kTop},
    {"route-ipv6", Args::kAny, kTop},
    {"route-ipv6-gateway", Args::kAny, kTop},
    {"route-method", Args::kAny, kTop},
    {"route-metric", Args::kAny, kTop},
    {"route-nopull", Args::kAny, kTop},
    {"rport", Args::kAny, kConnection},
    {"secret", Args::kInline, kBlock,
     "reads a file; use an inline <secret> block"},
    {"server-poll-timeout", Args::kAny, kTop},
    {"session-timeout", Args::kAny, kTop},
    {"setenv", Args::kVariable, kTop,
     "sets the environment of the programs it runs"},
    // Sets only variables whose names begin with OPENVPN_, which no program
    // lookup uses.
    {"setenv-safe", Args::kAny, kTop},
    {"shaper", Args::kAny, kTop},
    {"single-session", Args::kAny, kTop},
    {"sndbuf", Args::kAny, kTop},
    {"socket-flags", Args::kAny, kTop},
    {"socks-proxy", Args::kThird, kConnection, kReadsFileOutside,
     kSocksProxyKeep},
    {"static-challenge", Args::kAny, kTop},
    {"suppress-timestamps", Args::kAny, kTop},
    {"tap-sleep", Args::kAny, kTop},
    {"tcp-queue-limit", Args::kAny, kTop},
    {"tls-auth", Args::kInline, kBlock | kConnection,
     "reads a file; use an inline <tls-auth> block"},
    {"tls-cert-profile", Args::kAny, kTop},
    {"tls-cipher", Args::kAny, kTop},
    {"tls-ciphersuites", Args::kAny, kTop},
    {"tls-client", Args::kAny, kTop},
    {"tls-crypt", Args::kInline, kBlock | kConnection,
     "reads a file; use an inline <tls-crypt> block"},
    {"tls-crypt-v2", Args::kInline, kBlock,
     "reads a file; use an inline <tls-crypt-v2> block"},
    {"tls-exit", Args::kAny, kTop},
    {"tls-groups", Args::kAny, kTop},
    {"tls-timeout", Args::kAny, kTop},
    {"tls-version-max", Args::kAny, kTop},
    {"tls-version-min", Args::kAny, kTop},
    {"topology", Args::kAny, kTop},
    {"tran-window", Args::kAny, kTop},
    {"tun-max-mtu", Args::kAny, kTop},
    {"tun-mtu", Args::kAny, kConnection},
    {"tun-mtu-extra", Args::kAny, kConnection},
    {"txqueuelen", Args::kAny, kTop},
    {"verb", Args::kAny, kTop},
    {"verify-hash", Args::kAny, kBlock},
    {"verify-x509-name", Args::kAny, kTop},
    {"windows-driver", Args::kAny, kTop},
};

constexpr std::string_view kRunsProgram = "runs a program";
constexpr std::string_view kLoadsCode = "loads code";
constexpr std::string_view kWritesFile = "writes a file";
constexpr std::string_view kReadsWritesFile = "reads and writes a file";
constexpr std::string_view kLeavesControl =
    "takes the program out of the service's control";

// Why some directives outside the allowlist are refused, so that the
// refusal says more than "is not allowed". This table only explains: a
// directive is allowed by kAllowed alone, and no name is in both tables.
// Names are compared without regard to case; `management-*` shares the
// entry of `management` and `pkcs11-*` that of `pkcs11`.
struct Explained {
  std::string_view name;  // lower case
  std::string_view reason;
};

constexpr Explained kExplained[] = {
    {"allow-nonadmin", "changes the system's adapter permissions"},
    {"auth-gen-token-secret", kReadsFileOutside},
    {"auth-user-pass-verify", kRunsProgram},
    {"capath", kReadsFileOutside},
    {"cd", "changes the directory where files and code are looked up"},
    {"chroot", "changes the program's root directory"},
    {"client-config-dir", kReadsFileOutside},
    {"client-connect", kRunsProgram},
    {"client-crresponse", kRunsProgram},
    {"client-disconnect", kRunsProgram},
    {"config", "reads another file"},
    {"cryptoapicert", "uses a key from the system's certificate store"},
    {"daemon", kLeavesControl},
    {"dns-updown", kRunsProgram},
    {"down", kRunsProgram},
    {"engine", kLoadsCode},
    {"genkey", kWritesFile},
    {"ifconfig-pool-persist", kReadsWritesFile},
    {"ipchange", kRunsProgram},
    {"iproute", kRunsProgram},
    {"learn-address", kRunsProgram},
    {"log", kWritesFile},
    {"log-append", kWritesFile},
    {"management", "opens a control port"},
    {"msg-channel", "talks to a control channel of the profile's choosing"},
    {"pause-exit", kLeavesControl},
    {"pkcs11", kLoadsCode},
    {"plugin", kLoadsCode},
    {"providers", kLoadsCode},
    {"replay-persist", kReadsWritesFile},
    {"route-pre-down", kRunsProgram},
    {"route-up", kRunsProgram},
    {"script-security", "changes which programs may run"},
    {"show-pkcs11-ids", kLoadsCode},
    {"status", kWritesFile},
    {"tls-crypt-v2-verify", kRunsProgram},
    {"tls-export-cert", kWritesFile},
    {"tls-verify", kRunsProgram},
    {"tmp-dir", "chooses where temporary files go"},
    {"up", kRunsProgram},
    {"win-sys", "chooses where the system programs it runs are found"},
    {"writepid", kWritesFile},
};

template <typename Row, size_t N>
constexpr bool IsSortedByName(const Row (&rows)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (!(rows[i - 1].name < rows[i].name)) return false;
  }
  return true;
}

constexpr bool TablesAreDisjoint() {
  for (const Explained& e : kExplained) {
    for (const Allowed& a : kAllowed) {
      if (a.name == e.name) return false;
    }
  }
  for (const Allowed& a : kAllowed) {
    if (a.name.starts_with("management-") || a.name.starts_with("pkcs11-")) {
      return false;
    }
  }
  return true;
}

static_assert(IsSortedByName(kAllowed),
              "kAllowed must stay sorted for the binary search");
static_assert(IsSortedByName(kExplained),
              "kExplained must stay sorted for the binary search");
static_assert(TablesAreDisjoint(),
              "a refused directive's explanation may not name an allowed one");

constexpr std::string_view kManagementPrefix = "management-";
constexpr std::string_view kPkcs11Prefix = "pkcs11-";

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

// Whether `text`, one line, is the opening tag "<name>" alone, with nothing
// but blank space after it. Whether a reader takes a tag with a comment after
// it, blank space before it or quotes around it as the start of a block is
// where readers differ; if one did not, it would read the block's lines as
// directives.
bool IsBareTag(std::string_view text, std::string_view name) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text.size() == name.size() + 2 && text.front() == '<' &&
         text.substr(1, name.size()) == name && text.back() == '>';
}

absl::Status RefuseTagLine(size_t line, std::string_view name) {
  return Refuse(line, "has more than the opening tag of " + BlockName(name));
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

// The row of `name` in the allowlist, compared exactly: the tunnel program
// knows its directives in lower case only.
const Allowed* FindAllowed(std::string_view name) {
  const Allowed* it = std::lower_bound(
      std::begin(kAllowed), std::end(kAllowed), name,
      [](const Allowed& row, std::string_view k) { return row.name < k; });
  if (it == std::end(kAllowed) || it->name != name) return nullptr;
  return it;
}

bool AllowedAt(const Allowed& row, Place place) {
  return place == Place::kTopLevel || (row.flags & kConnection) != 0;
}

// A byte that has no place in a profile's text: a control byte other than
// tab, or DEL. Editors and the tunnel program disagree on what such a
// byte means (a lone '\r' ends a line for some of them, '\v' and '\f' are
// blank space for the tunnel program), so none is guessed at.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

constexpr std::string_view kExitNotify = "explicit-exit-notify";

// Without an argument `auth-user-pass` takes the user name and password from
// an inline <auth-user-pass> block that follows it, else it asks for them on
// the console, which the tunnel program started by the service does not
// have: it would wait for an answer that never comes.
constexpr std::string_view kAuthUserPass = "auth-user-pass";
constexpr std::string_view kAuthUserPassPrompts =
    "needs its inline <auth-user-pass> block: the tunnel program cannot ask "
    "for the password";

// Whether `c` is outside printable ASCII (0x20-0x7E) and tab; a byte of a
// directive line must not be. The tunnel program splits a line with the C
// library's isspace, whose answer for bytes above 0x7E depends on the code
// page and locale it runs with (0xA0 and 0x85 are blank space in some), so
// such a byte could end a word for it and not for this check.
bool IsOutsidePrintableAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u > 0x7e;
}

// "0xC3" for the byte 0xC3.
std::string HexByte(char c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  std::string text = "0x";
  text += kDigits[u >> 4];
  text += kDigits[u & 0xf];
  return text;
}

// `word` read as the C library's atoi reads a number, which is how the
// tunnel program reads the seconds of its exit notification: leading blank
// space, an optional sign, then decimal digits up to the first other byte;
// no digits give 0. A negative number gives 0, as the tunnel program takes
// it, and the result is capped at kMaxExitNotifySeconds, where atoi would
// overflow.
int ParseSecondsAsAtoi(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && IsBlank(word[i])) ++i;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  int seconds = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    seconds = std::min(seconds * 10 + (word[i] - '0'), kMaxExitNotifySeconds);
  }
  return negative ? 0 : seconds;
}

// One pass over a profile. Holds the block being read and buffers reused from
// line to line.
class Checker {
 public:
  absl::Status Run(std::string_view profile);
  size_t bytes_examined() const { return examined_; }
  // The largest exit notification among the accepted directive lines read,
  // in seconds (see ExitNotifySeconds).
  int exit_notify_seconds() const { return exit_notify_seconds_; }

 private:
  enum class SplitResult { kOk, kOpenQuote, kBadBackslash };

  // Splits `text` (one line, with its '\n' if it has one) into words_ as the
  // tunnel program does.
  SplitResult Split(std::string_view text);

  // Checks the line of directive context `text` whose words are in words_;
  // opens a block when the line is an opening tag.
  absl::Status CheckDirective(size_t line, std::string_view text);

  // Checks an opening tag "<name>" at `place` on the line `text`.
  absl::Status CheckBlock(size_t line, std::string_view name, Place place,
                          std::string_view text);

  // Why `name`, which is not allowed, is refused: its explanation, or "is
  // not allowed".
  std::string_view ReasonForRefused(std::string_view name);

  // Refuses `name`, which begins with "--": the tunnel program drops the
  // dashes of a directive in a file, so the name stands for the directive
  // after them. Gives that directive's reason when it has an explanation.
  absl::Status RefuseLeadingDashes(size_t line, std::string_view name);

  // Whether `line`, after leading blank space, begins with "</name>"; `rest`
  // is what follows the tag. The comparison is exact, as the tunnel
  // program's.
  bool ClosesBlock(std::string_view line, std::string_view name,
                   std::string_view* rest);

  std::vector<std::string> words_;
  size_t word_count_ = 0;
  // The line of the last `auth-user-pass` without an argument that no
  // <auth-user-pass> block has followed yet; 0 when there is none.
  size_t auth_prompt_line_ = 0;
  std::string lower_;
  size_t examined_ = 0;
  int exit_notify_seconds_ = 0;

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

std::string_view Checker::ReasonForRefused(std::string_view name) {
  examined_ += name.size();
  lower_.resize(name.size());
  std::transform(name.begin(), name.end(), lower_.begin(), AsciiLower);
  std::string_view key = lower_;
  if (key.starts_with(kManagementPrefix)) key = "management";
  if (key.starts_with(kPkcs11Prefix)) key = "pkcs11";
  const Explained* it = std::lower_bound(
      std::begin(kExplained), std::end(kExplained), key,
      [](const Explained& row, std::string_view k) { return row.name < k; });
  if (it == std::end(kExplained) || it->name != key) return "is not allowed";
  return it->reason;
}

absl::Status Checker::RefuseLeadingDashes(size_t line, std::string_view name) {
  std::string_view reason = ReasonForRefused(name.substr(2));
  if (reason == "is not allowed") reason = "is written with a leading '--'";
  return RefuseDirective(line, name, reason);
}

bool Checker::ClosesBlock(std::string_view line, std::string_view name,
                          std::string_view* rest) {
  const std::string_view trimmed = TrimLeadingBlank(line);
  examined_ +=
      line.size() - trimmed.size() + std::min(trimmed.size(), name.size() + 3);
  if (trimmed.size() < name.size() + 3 || trimmed[0] != '<' ||
      trimmed[1] != '/' || trimmed.substr(2, name.size()) != name ||
      trimmed[name.size() + 2] != '>') {
    return false;
  }
  *rest = trimmed.substr(name.size() + 3);
  examined_ += rest->size();  // the caller checks that it is blank
  return true;
}

// The state machine of the tunnel program's line parser: a word begins at the
// first non-blank byte; '"' and '\'' open a quoted word only there; a
// backslash (outside single quotes) escapes the next byte, which must be '\\',
// '"' or blank; '#' or ';' where a word would begin ends the line. The parser
// sees the line followed by a NUL, which counts as blank; a backslash before
// it leaves the word unfinished, an error there. A backslash where a word
// would begin, before a blank, '#' or ';', is refused: whether it begins a
// word or is dropped is where readers differ.
Checker::SplitResult Checker::Split(std::string_view text) {
  examined_ += text.size() + 1;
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
        // Whether an escaped blank or comment character may begin a word,
        // or end the line, is not guessed at.
        if (backslash && (blank || in == '#' || in == ';')) {
          return SplitResult::kBadBackslash;
        }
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

absl::Status Checker::CheckBlock(size_t line, std::string_view name,
                                 Place place, std::string_view text) {
  examined_ += text.size();  // the tag test below reads the line once
  if (name.starts_with("--")) return RefuseLeadingDashes(line, name);
  if (name.starts_with("/")) {
    return Refuse(line, "has a closing tag where no inline block is open");
  }
  if (name == "connection") {
    if (place == Place::kConnection) {
      return RefuseDirective(line, name,
                             "is not allowed inside a <connection> block");
    }
    if (!IsBareTag(text, name)) return RefuseTagLine(line, name);
    in_connection_ = true;
    connection_ = name;
    connection_line_ = line;
    return absl::OkStatus();
  }
  const Allowed* row = FindAllowed(name);
  if (row == nullptr) {
    return RefuseDirective(line, name, ReasonForRefused(name));
  }
  if ((row->flags & kBlock) == 0) {
    return RefuseDirective(line, name, "takes no inline block");
  }
  if (!AllowedAt(*row, place)) {
    return RefuseDirective(line, name,
                           "is not allowed inside a <connection> block");
  }
  if (!IsBareTag(text, name)) return RefuseTagLine(line, name);
  if (name == kAuthUserPass) auth_prompt_line_ = 0;
  in_data_ = true;
  data_ = name;
  data_line_ = line;
  return absl::OkStatus();
}

absl::Status Checker::CheckDirective(size_t line, std::string_view text) {
  std::span<const std::string> words(words_.data(), word_count_);
  const Place place = in_connection_ ? Place::kConnection : Place::kTopLevel;

  // A single word "<name>" opens an inline block; the tunnel program hands
  // its lines to the directive `name` in place of a file.
  if (words.size() == 1 && words[0].size() >= 2 && words[0].front() == '<' &&
      words[0].back() == '>') {
    std::string_view tag = words[0];
    return CheckBlock(line, tag.substr(1, tag.size() - 2), place, text);
  }

  // "setenv opt <directive> ..." is <directive>, which the tunnel program
  // skips only when it does not know it; here it is checked like any other.
  // The tunnel program matches both words exactly, in lower case, and so
  // does this check: "setenv OPT x" sets a variable named OPT, which the
  // row of `setenv` refuses, and "SETENV opt x" names no directive.
  while (words.size() >= 3 && words[0] == "setenv" && words[1] == "opt") {
    words = words.subspan(2);
  }
  examined_ += words.size();
  const std::string_view name = words[0];
  const std::span<const std::string> args = words.subspan(1);

  if (name.starts_with("--")) return RefuseLeadingDashes(line, name);

  const Allowed* row = FindAllowed(name);
  if (row == nullptr) {
    return RefuseDirective(line, name, ReasonForRefused(name));
  }
  if (!AllowedAt(*row, place)) {
    return RefuseDirective(line, name,
                           "is not allowed inside a <connection> block");
  }
  bool met = true;
  switch (row->args) {
    case Args::kAny:
      break;
    case Args::kNone:
      met = args.empty();
      break;
    case Args::kInline:
      met = !args.empty() && IsKept(row->keep, args[0]);
      break;
    case Args::kThird:
      met = args.size() < 3 || IsKept(row->keep, args[2]);
      break;
    case Args::kVariable:
      met = !args.empty() && IsSafeVariable(args[0]);
      break;
  }
  if (!met) return RefuseDirective(line, name, row->reason);
  if (name == kAuthUserPass) auth_prompt_line_ = line;
  if (name == kExitNotify) {
    int seconds = 1;  // the bare directive
    if (!args.empty()) {
      examined_ += args[0].size();
      seconds = ParseSecondsAsAtoi(args[0]);
    }
    exit_notify_seconds_ = std::max(exit_notify_seconds_, seconds);
  }
  return absl::OkStatus();
}

absl::Status Checker::Run(std::string_view profile) {
  // A NUL ends a line early for the tunnel program's parser, and Ctrl-Z ends
  // a text file read on Windows: either would make it read less than this
  // check did, in ways that depend on the platform.
  const size_t bad_byte = std::min(profile.find('\0'), profile.find('\x1a'));
  examined_ += 2 * profile.size();

  size_t line = 0;
  size_t pos = 0;
  while (pos < profile.size()) {
    const size_t newline = profile.find('\n', pos);
    const bool has_newline = newline != std::string_view::npos;
    const size_t end = has_newline ? newline : profile.size();
    examined_ += end - pos + 1;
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

    // A '\r' right before the '\n' is the line break of a CRLF profile. Data
    // lines are text too (PEM, base64, hexadecimal, credentials), and a
    // control byte before a closing tag would decide where a block ends.
    std::string_view body = raw;
    if (has_newline && body.ends_with('\r')) body.remove_suffix(1);
    if (line == 1 && body.starts_with(kByteOrderMark)) {
      body.remove_prefix(kByteOrderMark.size());
    }
    // One scan finds both: a control byte, refused on every line, and the
    // first byte outside printable ASCII, refused on directive lines below.
    examined_ += body.size();
    bool control = false;
    size_t outside_ascii = std::string_view::npos;
    for (size_t i = 0; i < body.size(); ++i) {
      control = control || IsControl(body[i]);
      if (outside_ascii == std::string_view::npos &&
          IsOutsidePrintableAscii(body[i])) {
        outside_ascii = i;
      }
    }
    if (control) return Refuse(line, "contains a control byte");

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
      if (raw.size() > kMaxLineLength) {
        examined_ += raw.size();
        if (raw.find("</") != std::string_view::npos) {
          return Refuse(line,
                        "is longer than " + std::to_string(kMaxLineLength) +
                            " bytes and holds '</' inside " + BlockName(data_));
        }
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
    if (word_count_ == 0) continue;  // blank, or a comment
    if (outside_ascii != std::string_view::npos) {
      return Refuse(line, "has a byte outside printable ASCII (" +
                              HexByte(body[outside_ascii]) +
                              "), which only comments and inline blocks "
                              "may hold");
    }
    if (absl::Status status = CheckDirective(line, text); !status.ok()) {
      return status;
    }
  }

  if (in_data_) return Refuse(data_line_, BlockName(data_) + " is not closed");
  if (in_connection_) {
    return Refuse(connection_line_, BlockName(connection_) + " is not closed");
  }
  // Only the end of the profile shows that no block followed.
  if (auth_prompt_line_ != 0) {
    return RefuseDirective(auth_prompt_line_, kAuthUserPass,
                           kAuthUserPassPrompts);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CheckProfile(std::string_view profile, CheckStats* stats) {
  Checker checker;
  absl::Status status = checker.Run(profile);
  if (stats != nullptr) stats->bytes_examined = checker.bytes_examined();
  return status;
}

int ExitNotifySeconds(std::string_view profile) {
  Checker checker;
  if (!checker.Run(profile).ok()) return 0;
  return checker.exit_notify_seconds();
}

bool IsAllowedDirective(std::string_view name, Place place) {
  const Allowed* row = FindAllowed(name);
  return row != nullptr && AllowedAt(*row, place);
}

bool IsAllowedInlineBlock(std::string_view name, Place place) {
  if (name == "connection") return place == Place::kTopLevel;
  const Allowed* row = FindAllowed(name);
  return row != nullptr && (row->flags & kBlock) != 0 && AllowedAt(*row, place);
}

}  // namespace kavo::profile
