// The path socket's batches under Wine: what the system granted (buffers
// read back, segmented sends as the probe found them), and every datagram of
// a batch with runs of one size crossing intact and in order, both ways,
// whichever way the batch left (segmented, or one by one where the probe
// turned that off). Exits 0 when every check held, 1 otherwise.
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

// Sends `batch` from `from` to `to` and reads it back on `to`'s own socket.
void crosses(base::SharedUdpSocket& from, udp::socket& to, const std::vector<std::string>& batch,
             const std::string& way) {
  std::vector<base::SharedUdpSocket::Datagram> datagrams;
  for (const auto& d : batch) {
    datagrams.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
  }
  auto ec = from.sendBatch(datagrams, to.local_endpoint());
  check(!ec, way + ": sendBatch " + ec.message());
  std::vector<char> buf(65536);
  bool intact = true;
  for (const auto& want : batch) {
    boost::system::error_code rec;
    const std::size_t n = to.receive(asio::buffer(buf), 0, rec);
    intact = intact && !rec && std::string(buf.data(), n) == want;
  }
  check(intact, way + ": every datagram intact and in order");
}

}  // namespace

// A plain socket on 127.0.0.1 whose reads wait at most 5 s.
udp::socket receiver(asio::io_context& io) {
  udp::socket s(io);
  s.open(udp::v4());
  s.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  DWORD limit = 5000;
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
             sizeof limit);
  return s;
}

int main() {
  asio::io_context io;
  auto a = openOn(io);
  auto b = openOn(io);
  check(a && b, "two sockets on 127.0.0.1");
  if (!a || !b) return 1;
  const auto granted = a->tune(4 << 20);
  std::printf("granted: %s\n", granted.text().c_str());
  check(granted.sendBuffer > 0 && granted.receiveBuffer > 0, "the buffers were read back");
  check(!granted.coalescedReads, "no coalesced reads on Windows");

  std::vector<std::string> batch;
  for (int i = 0; i < 30; ++i) batch.push_back(std::string(1200, static_cast<char>('a' + i % 26)));
  batch.push_back(std::string(300, 'z'));  // the run's short last one
  for (int i = 0; i < 3; ++i) batch.push_back(std::string(80, static_cast<char>('0' + i)));
  udp::socket toB = receiver(io), toA = receiver(io);
  crosses(*a, toB, batch, "a to b");
  crosses(*b, toA, batch, "b to a");
  return failures == 0 ? 0 : 1;
}
