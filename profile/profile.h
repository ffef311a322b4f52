#ifndef KAVO_PROFILE_PROFILE_H_
#define KAVO_PROFILE_PROFILE_H_

// The policy a connect profile must meet before it is written to disk and
// handed to the tunnel program.
//
// The tunnel program runs with the service's rights and is allowed to run
// scripts, and by default nothing authenticates the server that sends the
// profile, so a profile is treated as untrusted input. It may configure the
// tunnel, but it may not run a program, load code, open a control port, read
// or write a file outside the profile, or take the tunnel program out of the
// service's control.
//
// The policy is an allowlist: every directive must be one of the directives
// of a fixed table, written in lower case as the tunnel program knows it, or
// the profile is refused. Some rows carry a condition on the arguments
// (a directive that takes a file must come as an inline block instead, and
// `setenv` may set only variables that change nothing about which program
// runs). `setenv opt <directive> ...`, both words in lower case as the
// tunnel program matches them, is checked as <directive> (`setenv OPT x`
// sets a variable named OPT, and `SETENV` is no directive), and
// `ignore-unknown-option` hides nothing: every line is checked whatever it
// names. Inside a <connection> block only the directives the tunnel program
// accepts there are allowed.
//
// How the profile is read (as the tunnel program reads its configuration):
//  - Lines end at '\n'; a '\r' before it is blank space. A UTF-8 byte order
//    mark at the very start is skipped. Lines are numbered from 1. A last
//    line without a '\n' is read like any other.
//  - A line is split into words at blank space (space, tab, '\r'). A word
//    may be enclosed in double quotes (a backslash escapes '\\', '"' and
//    blank space in and outside them) or in single quotes (no escapes
//    inside). A '#' or ';' where a word would begin starts a comment that
//    runs to the end of the line; inside a word it is an ordinary character.
//    The first word is the directive, the others its arguments.
//  - A line that holds the single word "<name>" opens an inline block; the
//    first later line that, after leading blank space, begins with "</name>"
//    closes it. The lines between are data of the profile, not directives,
//    except in a <connection> block, whose lines are directives and may hold
//    inline blocks of their own.
//
// Refused, besides directives outside the table:
//  - a NUL byte, or a Ctrl-Z byte (the end of a text file on Windows);
//  - any other control byte but tab, in directive and data lines alike (a
//    '\r' only right before the '\n' is blank space);
//  - a byte outside printable ASCII (0x20-0x7E) and tab on a line that holds
//    a directive or a tag (the tunnel program's idea of blank space there
//    depends on the system's code page); lines of inline data blocks and
//    lines that hold only a comment may have any such byte, the byte order
//    mark at the start included;
//  - `auth-user-pass` without an argument that no inline <auth-user-pass>
//    block follows: the tunnel program would ask for the password on a
//    console it does not have;
//  - a directive line longer than 254 bytes (the tunnel program cuts longer
//    lines, and older versions read the rest as a new line), and a longer
//    data line that holds "</" (the cut could close the block);
//  - an unterminated quotation, a backslash before any other character, and
//    one where a word would begin before a blank, '#' or ';' (readers differ
//    on whether it begins a word);
//  - an inline block without its closing line, a block inside <connection>
//    still open at </connection>, text after a closing tag, and a closing
//    tag where no block is open;
//  - any directive written with a leading "--", which the tunnel program
//    accepts in a file as if the dashes were not there.
//
// Thread safety: safe for concurrent use; the check keeps no state.

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"

namespace kavo::profile {

// Where a directive stands: at the top level of the profile, or inside a
// <connection> block.
enum class Place { kTopLevel, kConnection };

// What one check did, for tests of its cost.
struct CheckStats {
  // Bytes read by all scans of the check together. Every scan of the
  // profile's bytes adds what it read, so the check is linear exactly when
  // this stays within a constant factor of the profile's size.
  size_t bytes_examined = 0;
};

// Returns OK when `profile` meets the policy. Otherwise returns a
// PermissionDenied error whose message names the first offending line and
// why (a bare `auth-user-pass` is known to offend only at the end, so any
// other refusal is reported first), in one of the forms
//   connect profile refused: line 7: directive 'show-pkcs11-ids' loads code
//   connect profile refused: line 9: directive 'foo-bar' is not allowed
//   connect profile refused: line 4: directive 'ca' reads a file; use an
//   inline <ca> block
//   connect profile refused: line 3: has a byte outside printable ASCII
//   (0xC3), which only comments and inline blocks may hold
// (each on one line). The directive is named as written in the profile
// when the name is a short word of letters, digits, '-' and '_', and as "a
// directive" otherwise; the message never quotes any other part of the
// profile but the value, in hexadecimal, of the one byte outside printable
// ASCII it refuses, so it may be logged and shown. An empty profile is
// accepted. Runs in one pass over the profile. When `stats` is not null,
// fills it in.
[[nodiscard]] absl::Status CheckProfile(std::string_view profile,
                                        CheckStats* stats = nullptr);

// The longest exit notification that `profile` asks of the tunnel program,
// in seconds: the largest N among its `explicit-exit-notify [N]` lines, at
// the top level or inside <connection> blocks (including those written as
// `setenv opt explicit-exit-notify N`), read as the tunnel program reads
// them. The bare directive means 1; an argument is read as the C library's
// atoi reads it (leading blank space, a sign, then decimal digits; anything
// else ends the number, no digits give 0), and a negative number gives 0;
// further arguments are not looked at. Lines of inline data blocks are not
// directives. Returns 0 when there is no such line, and also for a profile
// that CheckProfile refuses, which is never handed to the tunnel program.
// The result is at most kMaxExitNotifySeconds, however many digits the
// profile writes. Reads the profile exactly as CheckProfile does.
//
// Stopping the tunnel program with an interrupt, the service gives it this
// long, and a little more, to tell the server before it is killed.
inline constexpr int kMaxExitNotifySeconds = 3600;
[[nodiscard]] int ExitNotifySeconds(std::string_view profile);

// Whether a line whose directive is `name` (exactly as the tunnel program
// reads it: lower case, no leading dashes) can be accepted at `place` for
// some arguments. A true answer does not mean that every argument is: a
// row's condition on its arguments still applies.
[[nodiscard]] bool IsAllowedDirective(std::string_view name, Place place);

// Whether an inline block "<name>" is accepted at `place`. At the top level
// this includes <connection>.
[[nodiscard]] bool IsAllowedInlineBlock(std::string_view name, Place place);

}  // namespace kavo::profile

#endif  // KAVO_PROFILE_PROFILE_H_
