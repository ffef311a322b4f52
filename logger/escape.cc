#include "logger/escape.h"

#include <cstddef>

namespace kavo::logger::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the control character at the start of `text` (1 for C0 and
// DEL, 2 for C1 in UTF-8), or 0 when it starts with something else.
std::size_t ControlLength(std::string_view text) {
  const auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x20 || b == 0x7F) return 1;
  // 0xC2 is only ever a lead byte, so 0xC2 0x80..0x9F is U+0080..U+009F
  // whatever surrounds it.
  if (b == 0xC2 && text.size() > 1) {
    const auto next = static_cast<unsigned char>(text[1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

void AppendEscape(std::string& out, unsigned char code, bool c1,
                  EscapeStyle style) {
  if (style == EscapeStyle::kPlain && !c1) {
    switch (code) {
      case '\t':
        out.append("\\t");
        return;
      case '\n':
        out.append("\\n");
        return;
      case '\r':
        out.append("\\r");
        return;
      default:
        out.append("\\x");
        out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 0xF]);
        return;
    }
  }
  out.append("\\u00");
  out.push_back(kHex[code >> 4]);
  out.push_back(kHex[code & 0xF]);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, EscapeStyle style) {
  // Runs of ordinary bytes are appended whole; the usual message has no
  // control character at all and costs one scan and one append.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = ControlLength(text.substr(i));
    if (len == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    const auto last = static_cast<unsigned char>(text[i + len - 1]);
    AppendEscape(out, last, len == 2, style);
    i += len;
    run = i;
  }
  out.append(text.substr(run));
}

}  // namespace kavo::logger::internal
