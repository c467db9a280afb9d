#include "wg/allowed_ips.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace wg {

namespace ip = boost::asio::ip;

std::string Prefix::text() const {
  std::string host;
  if (v6) {
    ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    host = ip::address_v6(b).to_string();
  } else {
    host = ip::address_v4({addr[0], addr[1], addr[2], addr[3]}).to_string();
  }
  return host + "/" + std::to_string(bits);
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  boost::system::error_code bad;
  ip::address a = ip::make_address(host, bad);
  if (bad || (a.is_v6() && a.to_v6().scope_id() != 0)) return std::nullopt;
  Prefix p;
  p.v6 = a.is_v6();
  if (p.v6) {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.addr.begin());
  } else {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.addr.begin());
  }
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() ||
      bits > (p.v6 ? 128u : 32u) || (len.size() > 1 && len[0] == '0')) {
    return std::nullopt;
  }
  p.bits = static_cast<std::uint8_t>(bits);
  for (unsigned i = bits; i < 128; ++i)
    p.addr[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return p;
}

}  // namespace wg
