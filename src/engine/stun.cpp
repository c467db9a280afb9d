#include "engine/stun.h"

#include <boost/asio/ip/udp.hpp>

#include "base/host_port.h"

namespace engine {

namespace ip = boost::asio::ip;

namespace {

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// An 8-byte IPv4 address value; `xored` undoes XOR-MAPPED-ADDRESS's mask.
std::optional<Addr> stunAddr(ByteView v, bool xored) {
  if (v.size() != 8 || v[1] != 1) return std::nullopt;
  std::uint16_t port = load16(&v[2]);
  std::uint32_t a =
      std::uint32_t(v[4]) << 24 | std::uint32_t(v[5]) << 16 | std::uint32_t(v[6]) << 8 | v[7];
  if (xored) {
    port ^= static_cast<std::uint16_t>(kStunCookie >> 16);
    a ^= kStunCookie;
  }
  return Addr(ip::address_v4(a), port);
}

}  // namespace

std::vector<std::uint8_t> stunRequest(const StunTxid& txid) {
  std::vector<std::uint8_t> m(kStunHeader, 0);
  m[1] = static_cast<std::uint8_t>(kStunBindingRequest);
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<std::uint8_t>(kStunCookie >> (24 - 8 * i));
  std::copy(txid.begin(), txid.end(), m.begin() + 8);
  return m;
}

std::optional<Addr> parseSTUN(ByteView m, const StunTxid& txid) {
  if (!isSTUN(m) || !std::equal(txid.begin(), txid.end(), m.begin() + 8)) return std::nullopt;
  std::size_t length = load16(&m[2]);
  if (length > m.size() - kStunHeader) return std::nullopt;
  ByteView rest = m.subspan(kStunHeader, length);
  std::optional<Addr> mapped;
  while (rest.size() >= 4) {
    std::uint16_t type = load16(&rest[0]);
    std::size_t len = load16(&rest[2]);
    if (len + 4 > rest.size()) return std::nullopt;
    ByteView value = rest.subspan(4, len);
    if (type == kStunXorMappedAddress) return stunAddr(value, true);
    if (type == kStunMappedAddress) mapped = stunAddr(value, false);
    std::size_t padded = (len + 3) / 4 * 4;
    rest = rest.subspan(std::min(rest.size(), 4 + padded));
  }
  return mapped;
}

namespace {

struct StunServer {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" with a port from 1 to 65535; a bracketed host is never IPv4.
std::optional<StunServer> stunServer(std::string_view text) {
  const auto split = base::splitHostPort(text);
  if (!split || split->bracketed) return std::nullopt;
  const auto port = base::parsePort(split->port);
  if (!port || *port == 0) return std::nullopt;
  return StunServer{split->host, *port};
}

}  // namespace

asio::awaitable<std::optional<Addr>> resolveStun(base::Context ctx, std::string text) {
  const std::optional<StunServer> server = stunServer(text);
  if (!server) co_return std::nullopt;
  const std::string host = server->host;
  const std::uint16_t p = server->port;
  boost::system::error_code ec;
  auto literal = ip::make_address(host, ec);
  if (!ec) {
    if (!literal.is_v4()) co_return std::nullopt;
    co_return Addr(literal, p);
  }
  if (host.empty()) co_return std::nullopt;
  ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto lookup = resolver.async_resolve(ip::udp::v4(), host, std::to_string(p), base::use_nothrow);
  auto run = ctx.run(std::move(lookup));
  auto found = co_await std::move(run);
  if (!found) co_return std::nullopt;
  if (std::get<0>(*found)) co_return std::nullopt;
  for (const auto& r : std::get<1>(*found)) {
    if (auto v4 = plainIPv4(r.endpoint())) co_return v4;
  }
  co_return std::nullopt;
}

}  // namespace engine
