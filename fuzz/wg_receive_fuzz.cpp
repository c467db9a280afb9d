// The device's receive path. The first byte of an input picks what reaches
// the device, so that the fuzzer gets past the MACs and the AEAD too:
//   0  the rest of the input as a datagram
//   1  a genuine initiation from the configured peer, XORed with the rest
//   2  a genuine transport message on the peer's session whose plaintext is the rest
//   3  a genuine transport message (empty plaintext) XORed with the rest
// and its top bit holds the device under load (cookie replies, rate limit).
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>

#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"
#include "wg/transport.h"
#include "wg/uapi.h"

namespace {

using namespace wg;

Key fixedKey(std::uint8_t b) {
  Key k;
  k.fill(b);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<wgtest::MemoryTun> tun =
      std::make_shared<wgtest::MemoryTun>(io.get_executor(), kDefaultMtu);
  std::shared_ptr<wgtest::MemoryBind> bind =
      std::make_shared<wgtest::MemoryBind>(io.get_executor());
  std::shared_ptr<Device> device = Device::create(io.get_executor(), tun, bind, silentLogger());
  Identity self, peer;
  PeerStatic peerStatics;
  CookieGenerator peerCookies;
  std::vector<std::uint8_t> lastSent;
  SessionKeys session;
  std::uint64_t counter = 0;
  EndpointPtr from = *bind->parseEndpoint("peer");

  Harness() {
    self.priv = fixedKey(1);
    self.pub = publicKey(self.priv);
    peer.priv = fixedKey(2);
    peer.pub = publicKey(peer.priv);
    self.valid = peer.valid = true;
    peerStatics.remote = self.pub;
    precompute(peer, peerStatics);
    peerCookies.setRemoteKey(self.pub);
    bind->onSend([this](std::span<const std::uint8_t> d, const Endpoint&) {
      lastSent.assign(d.begin(), d.end());
    });
    if (device->ipcSet("private_key=" + hexKey(self.priv) + "\npublic_key=" + hexKey(peer.pub) +
                       "\nendpoint=peer\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n") ||
        device->up()) {
      std::abort();
    }
    establish();
  }

  void settle() {
    while (io.poll() > 0) {
    }
    while (tun->take(std::chrono::milliseconds(0))) {
    }
  }

  std::array<std::uint8_t, kInitiationSize> initiation(Handshake& hs) {
    std::array<std::uint8_t, kInitiationSize> msg;
    static auto wall = std::chrono::system_clock::now();
    wall += std::chrono::seconds(1);  // every initiation newer than the last
    if (!createInitiation(peer, peerStatics, 77, wall, hs, msg)) std::abort();
    peerCookies.addMacs(msg, Clock::now());
    return msg;
  }

  // A full handshake with the device as responder, confirmed by a keepalive.
  void establish() {
    Handshake hs;
    auto msg = initiation(hs);
    lastSent.clear();
    bind->inject({msg.begin(), msg.end()}, from);
    settle();
    if (lastSent.size() != kResponseSize ||
        !consumeResponse(
            peer, peerStatics, hs,
            std::span<const std::uint8_t, kResponseSize>(lastSent.data(), kResponseSize))) {
      std::abort();  // the harness itself is broken
    }
    session = *deriveSession(hs);
    counter = 0;
    bind->inject(transport({}), from);
    settle();
    auto text = device->ipcGet();
    if (!text || text->find("last_handshake_time_sec=0\n") != std::string::npos) std::abort();
  }

  std::vector<std::uint8_t> transport(std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> d(kTransportHeaderSize + plain.size() + kTransportTrailer);
    if (!plain.empty()) std::memcpy(d.data() + kTransportHeaderSize, plain.data(), plain.size());
    d.resize(
        sealTransport(d, plain.size(), kDefaultMtu, session.send, session.remoteIndex, counter++));
    return d;
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxDatagramSize) return 0;
  Harness& h = harness();
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> d;
  auto xorOnto = [&](std::vector<std::uint8_t> base) {
    for (std::size_t i = 0; i < rest.size() && i < base.size(); ++i) base[i] ^= rest[i];
    return base;
  };
  switch (data[0] % 4) {
    case 0:
      d.assign(rest.begin(), rest.end());
      break;
    case 1: {
      Handshake hs;
      auto msg = h.initiation(hs);
      d = xorOnto({msg.begin(), msg.end()});
      break;
    }
    case 2:
      d = h.transport(rest);
      break;
    case 3:
      d = xorOnto(h.transport({}));
      break;
  }
  h.device->setUnderLoad(data[0] & 0x80);
  h.bind->inject(std::move(d), h.from);
  h.settle();
  if (!h.device->ipcGet()) std::abort();  // the device must still answer
  return 0;
}
