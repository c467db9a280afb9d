#include "wg/allowed_ips.h"

#include <arpa/inet.h>

#include <charconv>

namespace wg {

std::string Prefix::text() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  Prefix p;
  p.v6 = host.find(':') != std::string::npos;
  if (inet_pton(p.v6 ? AF_INET6 : AF_INET, host.c_str(), p.addr.data()) != 1) return std::nullopt;
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() ||
      bits > (p.v6 ? 128u : 32u) || (len.size() > 1 && len[0] == '0')) {
    return std::nullopt;
  }
  p.bits = static_cast<std::uint8_t>(bits);
  for (unsigned i = bits; i < 128; ++i) p.addr[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return p;
}

}  // namespace wg
