// Base64 in the forms the host and the servers use, with their decoders'
// rules: line breaks ('\r', '\n') anywhere are skipped, and an error names
// the offset of the offending input byte.
#include "base/base64.h"

#include <array>

namespace base {
namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;
using DecodeMap = std::array<std::uint8_t, 256>;

constexpr DecodeMap decodeMap(const char* chars) {
  DecodeMap m{};
  m.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(chars[i])] = i;
  return m;
}
constexpr DecodeMap kStdMap = decodeMap(kStdChars);
constexpr DecodeMap kURLMap = decodeMap(kURLChars);

std::string encode(std::span<const std::uint8_t> data, const char* chars, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; data.size() - i >= 3; i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = data[i] << 16;
  if (rest == 2) v |= data[i + 1] << 8;
  out += chars[v >> 18];
  out += chars[(v >> 12) & 63];
  if (rest == 2) out += chars[(v >> 6) & 63];
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// Decodes quantum by quantum. Without padding the text may end after 2 or 3
// characters of a quantum; with padding it must end in "==" or "=" there.
// Unused trailing bits are ignored.
Result<Bytes> decode(std::string_view src, const DecodeMap& map, bool padded) {
  Bytes out;
  out.reserve(src.size() / 4 * 3 + 2);
  std::size_t si = 0;
  const auto skipLineBreaks = [&] {
    while (si < src.size() && isLineBreak(src[si])) ++si;
  };
  for (;;) {
    std::uint8_t quantum[4] = {};
    int len = 4;  // characters of this quantum
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return illegalAt(si - j);
        len = j;
        last = true;
        break;
      }
      const char c = src[si++];
      const std::uint8_t d = map[static_cast<unsigned char>(c)];
      if (d != kInvalid) {
        quantum[j] = d;
        continue;
      }
      if (isLineBreak(c)) {
        --j;
        continue;
      }
      if (!padded || c != '=' || j < 2) return illegalAt(si - 1);
      if (j == 2) {  // a second "=" must follow
        skipLineBreaks();
        if (si == src.size()) return illegalAt(src.size());
        if (src[si] != '=') return illegalAt(si - 1);
        ++si;
      }
      skipLineBreaks();
      if (si < src.size()) return illegalAt(si);  // data after the padding
      len = j;
      last = true;
      break;
    }
    const std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (len >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (len == 4) out.push_back(static_cast<std::uint8_t>(v));
    if (last) return out;
  }
}

}  // namespace

std::string encodeBase64URL(std::span<const std::uint8_t> data) {
  return encode(data, kURLChars, false);
}

Result<Bytes> decodeBase64URL(std::string_view text) { return decode(text, kURLMap, false); }

Result<Bytes> unb64(std::string_view text) {
  auto bytes = decodeBase64URL(text);
  if (!bytes) return bytes;
  const std::string again = encodeBase64URL(*bytes);
  if (again == text) return bytes;
  std::size_t i = 0;
  while (i < again.size() && i < text.size() && again[i] == text[i]) ++i;
  return illegalAt(i);
}

std::string encodeBase64(std::span<const std::uint8_t> data) {
  return encode(data, kStdChars, true);
}

Result<Bytes> decodeBase64(std::string_view text) { return decode(text, kStdMap, true); }

}  // namespace base
