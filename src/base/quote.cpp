// "%q" quoting as the host's own messages do it (a double-quoted string with
// Go-style backslash escapes).
#include "base/quote.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace base {
namespace {

struct Range {
  char32_t first, last;
};

// Non-ASCII runes treated as not printable. Without the Unicode tables this
// approximates "printable" as: every rune except the C1 controls, the format
// characters, the space separators other than U+0020, surrogates, private
// use, noncharacters and the tags listed here. Unassigned runes count as
// printable.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD},   {0x061C, 0x061C},   {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000}, {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+FFFE and U+FFFF of every plane
  const auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                   [](char32_t v, const Range& x) { return v < x.first; });
  return it == std::begin(kNotPrintable) || r > std::prev(it)->last;
}

void appendHex(std::string& out, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x80) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = utf8::decode(s, i, r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r != '"' && r != '\\' && printable(r)) {
      out.append(s, i, n);
    } else {
      appendEscaped(out, r);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace base
