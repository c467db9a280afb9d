// Datagrams as they reach the path bind: classified, then parsed as a path
// message (also one re-signed with the right pair key, so that the checks
// behind the MAC are reached), a STUN answer or a relay UDP call, and handed
// to a bind's entry points for direct and relayed traffic.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/crypto.h"
#include "engine/path_bind.h"
#include "engine/relay_udp.h"
#include "engine/stun.h"

namespace {

using namespace engine;

// A relay link that carries nothing: the bind's answers go nowhere.
class nullRelay final : public RelayLink {
 public:
  asio::awaitable<base::Error> connect(base::Context, std::string, std::optional<Addr>,
                                       std::string) override {
    co_return base::Error("no relay");
  }
  asio::awaitable<base::Error> redial() override { co_return base::Error("no relay"); }
  asio::awaitable<base::Error> send(ByteView, Wall, Key) override { co_return base::Error(); }
  bool connected() override { return true; }
  std::optional<Addr> stunAddr() override { return std::nullopt; }
  void setUDP(std::shared_ptr<UdpSocket>) override {}
  void onUDP(ByteView, const Addr&, Mono, bool) override {}
  void tick(Mono, bool) override {}
  void stop() override {}
  void shutdown() override {}
  void setOnLost(std::function<void(std::string)>) override {}
  void setOnFrame(FrameFn) override {}
  void setOnConnected(std::function<void()>) override {}
};

struct world {
  asio::io_context io;
  Key self = wg::generatePrivateKey();
  Key peerPriv = wg::generatePrivateKey();
  Key peer = wg::publicKey(peerPriv);
  Key pair = *pairKey(self, peer);
  std::shared_ptr<PathBind> bind =
      PathBind::create(io.get_executor(), std::make_shared<nullRelay>(), Paths{}, std::nullopt);
  RelayUDP udp{Addr(boost::asio::ip::make_address("127.0.0.1"), 3478), Mono{}, Token{1, 2, 3}};
  world() { bind->setKeys(self, {peer}); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static world w;
  ByteView d(data, size);
  PairOf lookup = [&](const Key& k) -> const Key* { return k == w.peer ? &w.pair : nullptr; };

  (void)isSTUN(d), (void)isPath(d), (void)isRelayUDP(d);
  (void)decode(d, lookup);
  if (size >= kPathHeader) {
    // The same bytes as a message of the configured peer, signed by it.
    std::vector<std::uint8_t> m(d.begin(), d.end());
    std::copy(kPathMagic, kPathMagic + 4, m.begin());
    std::copy(w.peer.begin(), w.peer.end(), m.begin() + 5);
    Digest mac = hmacSha256(w.pair, m);
    m.insert(m.end(), mac.begin(), mac.end());
    (void)decode(m, lookup);
    w.bind->handle(m, Addr(boost::asio::ip::make_address("127.0.0.1"), 9));
    w.bind->fromRelay(m, w.peer);
  }
  StunTxid txid{};
  if (size >= 20) std::copy_n(d.begin() + 8, txid.size(), txid.begin());
  (void)parseSTUN(d, txid);
  (void)w.udp.call(d, Mono{});
  w.bind->handle(d, std::nullopt);
  w.bind->fromRelay(d, w.peer);
  w.io.restart();
  w.io.poll();
  return 0;
}
