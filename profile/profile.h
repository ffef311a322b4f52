#ifndef KAVO_PROFILE_PROFILE_H_
#define KAVO_PROFILE_PROFILE_H_

// The policy a connect profile must meet before it is written to disk and
// handed to the tunnel program.
//
// The tunnel program runs with the service's rights and is allowed to run
// scripts, so a profile is treated as untrusted input: it may configure the
// tunnel, but it may not run a program, load code, open a control port, read
// or write a file outside the profile, or take the tunnel program out of the
// service's control. The check reads the profile the way the tunnel program
// reads its configuration file and refuses every directive that could do one
// of these things, as well as every line whose reading could differ between
// the check and the tunnel program.
//
// How the profile is read (as the tunnel program reads its configuration):
//  - Lines end at '\n'; a '\r' before it is blank space. A UTF-8 byte order
//    mark at the very start is skipped. Lines are numbered from 1.
//  - A line is split into words at blank space (space, tab, '\r', '\v',
//    '\f'). A word may be enclosed in double quotes (a backslash escapes '\\',
//    '"' and blank space in and outside them) or in single quotes (no
//    escapes inside). A '#' or ';' where a word would begin starts a comment
//    that runs to the end of the line; inside a word it is an ordinary
//    character. The first word is the directive, the others its arguments.
//  - A line that holds the single word "<name>" opens an inline block; the
//    first later line that, after leading blank space, begins with "</name>"
//    closes it. The lines between are data of the profile, not directives,
//    except in a <connection> block, whose lines are directives and may hold
//    inline blocks of their own.
//
// Refused, besides the directives of the policy table:
//  - a NUL byte, or a Ctrl-Z byte (the end of a text file on Windows);
//  - a directive line longer than 254 bytes (the tunnel program cuts longer
//    lines, and older versions read the rest as a new line), and a longer
//    data line that holds "</" (the cut could close the block);
//  - an unterminated quotation, a backslash before any other character;
//  - an inline block without its closing line, a block inside <connection>
//    still open at </connection>, and text after a closing tag;
//  - any directive written with a leading "--", which the tunnel program
//    accepts in a file as if the dashes were not there.
// Directive names are compared without regard to case (the tunnel program
// knows only lower case, so this refuses nothing it would accept); an unknown
// directive is allowed, since the tunnel program rejects what it does not
// know.
//
// Thread safety: safe for concurrent use; the check keeps no state.

#include <string_view>

#include "absl/status/status.h"

namespace kavo::profile {

// Returns OK when `profile` meets the policy. Otherwise returns an error whose
// message names the first offending line and directive, in the form
//   connect profile refused: line 7: directive 'up' runs a program
// The directive is named as written in the profile (its case kept) when the
// name is a short word of letters, digits, '-' and '_'; the message never
// quotes any other part of the profile, so it may be logged. An empty profile
// is accepted. Runs in one pass over the profile.
[[nodiscard]] absl::Status CheckProfile(std::string_view profile);

}  // namespace kavo::profile

#endif  // KAVO_PROFILE_PROFILE_H_
