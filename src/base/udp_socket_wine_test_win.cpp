// The path socket's batches under Wine: what the system granted (buffers
// read back, segmented sends and coalesced reads as the probes found them),
// and every datagram of a batch with runs of one size crossing intact and in
// order, both ways, whichever way the batch left (segmented, or one by one
// where the probe turned that off) and however the reads came (through
// WSARecvMsg, coalesced ones taken apart by the size they report). Exits 0
// when every check held, 1 otherwise.
// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
// clang-format on

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "base/udp_socket.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::shared_ptr<base::SharedUdpSocket> openOn(asio::io_context& io) {
  udp::socket s(io);
  s.open(udp::v4());
  s.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto made = base::SharedUdpSocket::create(std::move(s));
  return made ? *made : nullptr;
}

// Reads datagrams on `to` as the path bind does (asyncReceiveMsg, a
// coalesced read taken apart by its segment size) until `count` came or a
// read waited 5 s.
std::vector<std::string> readBack(asio::io_context& io, base::SharedUdpSocket& to,
                                  std::size_t count) {
  std::vector<std::string> got;
  std::vector<char> buf(65536);
  while (got.size() < count) {
    base::SharedUdpSocket::Endpoint from;
    std::size_t segment = 0;
    boost::system::error_code ec = asio::error::timed_out;
    std::size_t n = 0;
    to.asyncReceiveMsg(asio::buffer(buf), from, segment,
                       [&](boost::system::error_code e, std::size_t size) {
                         ec = e;
                         n = size;
                       });
    io.restart();
    io.run_for(std::chrono::seconds(5));
    if (ec) break;
    const std::size_t each = segment ? segment : n;
    for (std::size_t at = 0; at < n; at += each) {
      got.emplace_back(buf.data() + at, std::min(each, n - at));
    }
  }
  return got;
}

// Sends `batch` from `from` to `to` and reads it back there.
void crosses(asio::io_context& io, base::SharedUdpSocket& from, base::SharedUdpSocket& to,
             const std::vector<std::string>& batch, const std::string& way) {
  std::vector<base::SharedUdpSocket::Datagram> datagrams;
  for (const auto& d : batch) {
    datagrams.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
  }
  boost::system::error_code ec;
  const auto at = to.localEndpoint(ec);
  ec = from.sendBatch(datagrams, at);
  check(!ec, way + ": sendBatch " + ec.message());
  check(readBack(io, to, batch.size()) == batch, way + ": every datagram intact and in order");
}

}  // namespace

int main() {
  asio::io_context io;
  auto a = openOn(io);
  auto b = openOn(io);
  check(a && b, "two sockets on 127.0.0.1");
  if (!a || !b) return 1;
  const auto granted = a->tune(4 << 20);
  std::printf("granted: %s\n", granted.text().c_str());
  check(granted.sendBuffer > 0 && granted.receiveBuffer > 0, "the buffers were read back");
  (void)b->tune(4 << 20);

  std::vector<std::string> batch;
  for (int i = 0; i < 30; ++i) batch.push_back(std::string(1200, static_cast<char>('a' + i % 26)));
  batch.push_back(std::string(300, 'z'));  // the run's short last one
  for (int i = 0; i < 3; ++i) batch.push_back(std::string(80, static_cast<char>('0' + i)));
  crosses(io, *a, *b, batch, "a to b");
  crosses(io, *b, *a, batch, "b to a");
  return failures == 0 ? 0 : 1;
}
