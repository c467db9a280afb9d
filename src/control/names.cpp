/*
 * Applies the text rules for typed invite codes, DIDs and subnet names. normalizeCode and
 * codePoints step through UTF-8 and move on by a single byte where decoding fails, so they finish
 * on any input.
 */
#include "control/names.h"

#include "base/utf8.h"
#include "lan/naming.h"

namespace control {

namespace {

constexpr std::string_view kDIDPrefix = "did:orna:";
constexpr std::string_view kCodePrefix = "orna:";
constexpr std::size_t kCodeDigits = 8;

bool isBase58(char c) {
  if (c >= '1' && c <= '9') return true;
  if (c >= 'A' && c <= 'Z') return c != 'I' && c != 'O';
  if (c >= 'a' && c <= 'z') return c != 'l';
  return false;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

NormalizedCode normalizeCode(std::string_view typed) {
  std::string s;
  for (std::size_t i = 0; i < typed.size();) {
    char32_t r = 0;
    std::size_t n = base::utf8::decode(typed, i, r);
    if (n == 0) {
      // An invalid byte is kept, so the code fails the digit check below instead of being quietly
      // repaired.
      s += typed[i++];
      continue;
    }
    if (r != '-' && !base::utf8::isSpace(r)) s.append(typed.substr(i, n));
    i += n;
  }
  if (s.size() >= kCodePrefix.size()) {
    bool prefixed = true;
    // Spaces and hyphens are already gone here, so a prefix broken up by them still matches. Only
    // one prefix is removed: "orna:orna:31234567" leaves "orna:31234567", which is not valid.
    for (std::size_t i = 0; i < kCodePrefix.size(); ++i) prefixed &= lower(s[i]) == kCodePrefix[i];
    if (prefixed) s.erase(0, kCodePrefix.size());
  }
  // The size is tested first, so s[0] is not read from an empty text.
  bool valid = s.size() == kCodeDigits && s[0] == '3';
  for (char c : s) valid &= c >= '0' && c <= '9';
  return {std::move(s), valid};
}

bool isDID(std::string_view s) {
  if (s.size() <= kDIDPrefix.size() || s.substr(0, kDIDPrefix.size()) != kDIDPrefix) return false;
  for (char c : s.substr(kDIDPrefix.size())) {
    if (!isBase58(c)) return false;
  }
  return true;
}

bool isSubnetName(std::string_view s) { return lan::isLabel(s); }

std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t r;
    std::size_t n = base::utf8::decode(s, i, r);
    i += n ? n : 1;
  }
  return count;
}

}  // namespace control
