#include "remover/args.h"

namespace remover {
namespace {

std::optional<uint32_t> parsePid(const std::u16string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// An absolute drive path that names more than a drive root.
std::optional<std::u16string> parsePath(std::u16string path) {
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  if (path.size() <= 3 || !isLetter(path[0]) || path[1] != u':' || path[2] != u'\\') {
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::optional<Request> parseArguments(const std::vector<std::u16string>& args) {
  if (args.size() != 3) return std::nullopt;
  const auto pid = parsePid(args[1]);
  auto path = parsePath(args[2]);
  if (!pid || !path) return std::nullopt;
  return Request{*pid, std::move(*path)};
}

std::u16string extendedPath(const std::u16string& path) { return u"\\\\?\\" + path; }

}  // namespace remover
