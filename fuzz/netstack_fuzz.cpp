// Feeds raw IP packets into a stack's tunnel device: the input is a series of
// packets, each a 2-byte big-endian length and its bytes. The destination is
// set to the stack's address and the IPv4 header checksum made right, so
// packets get past the first checks into IP, ICMP, UDP and TCP (with a
// listener and a UDP socket open). The stack must neither crash nor leak.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/asio.h"
#include "netstack/core.h"
#include "netstack/stack.h"

namespace {

struct World {
  asio::io_context io;
  std::optional<netstack::Stack> stack;
  std::optional<netstack::TcpListener> listener;
  std::optional<netstack::UdpSocket> udp;

  World() {
    auto s = netstack::Stack::create(boost::asio::ip::make_address_v4("10.0.0.2"));
    if (!s) std::abort();
    stack.emplace(std::move(*s));
    run([this]() -> asio::awaitable<void> {
      auto l = co_await stack->listen(80);
      auto u = co_await stack->openUdp(53);
      if (!l || !u) std::abort();
      listener.emplace(std::move(*l));
      udp.emplace(std::move(*u));
    }());
  }

  void run(asio::awaitable<void> body) {
    asio::co_spawn(io, std::move(body), asio::detached);
    io.restart();
    io.run();
  }
};

void fixHeader(std::vector<std::uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return;
  p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 2;
  std::size_t hlen = std::min<std::size_t>((p[0] & 0x0f) * 4, p.size());
  p[10] = p[11] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < hlen; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = std::uint8_t(~sum >> 8);
  p[11] = std::uint8_t(~sum);
}

int nothing() { return 0; }

asio::awaitable<void> feed(std::shared_ptr<wg::Tun> tun, const std::uint8_t* data,
                           std::size_t size) {
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t len = (std::size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    len = std::min(len, size - at);
    std::vector<std::uint8_t> packet(data + at, data + at + len);
    at += len;
    fixHeader(packet);
    // The stack refuses what it cannot parse, as the input means it to.
    auto writing = tun->write(packet);
    [[maybe_unused]] auto refused = co_await std::move(writing);
  }
  // Wait until the core has taken every packet.
  co_await netstack::detail::Core::get().call(&nothing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  world.run(feed(world.stack->tun(), data, size));
  return 0;
}
