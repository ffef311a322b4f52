// Control characters in log text. Both logs pass every text they write
// through here, so that nothing a caller hands over (a user name, an error
// text from the remote API, the address lookup's answer) can end a line and
// forge the next one, or send a terminal a command.
#ifndef KAVO_LOGGER_ESCAPE_H_
#define KAVO_LOGGER_ESCAPE_H_

#include <string>
#include <string_view>

namespace kavo::logger::internal {

// How an escaped control character is spelled.
enum class EscapeStyle {
  // The plain log: "\t", "\n", "\r", "\xHH" for the other C0 characters and
  // DEL, "\u00HH" for the C1 characters.
  kPlain,
  // Inside a JSON string literal: "\u00HH" for every control character.
  kJson,
};

// Appends `text` to `out` with each control character escaped in `style`.
// Control characters are those of Unicode's class Cc: U+0000 to U+001F, DEL
// (U+007F) and U+0080 to U+009F (in UTF-8 the byte 0xC2 followed by 0x80 to
// 0x9F). Every other byte is appended as it is, backslashes included, so
// text without control characters is appended unchanged; invalid UTF-8 is
// neither checked nor changed.
void AppendEscaped(std::string& out, std::string_view text, EscapeStyle style);

}  // namespace kavo::logger::internal

#endif  // KAVO_LOGGER_ESCAPE_H_
