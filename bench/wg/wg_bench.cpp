// The device's transport and handshake work beside the raw primitives it is
// built on, measured in the same run; the summary prints each pair's ratio
// (the device's speed as a fraction of the raw speed).
//
//   cmake -S . -B build-bench -DBRISEL_BENCH=ON -DBRISEL_TESTS=OFF
//   cmake --build build-bench -j8 --target wg_bench && build-bench/bench/wg/wg_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "wg/allowed_ips.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/packet.h"
#include "wg/peer.h"
#include "wg/testing/memory_bind.h"
#include "wg/transport.h"
#include "wg/uapi.h"

namespace wg {
namespace {

constexpr std::size_t kPacket = 1420;

std::vector<std::uint8_t> ipv4Packet(std::size_t size) {
  std::vector<std::uint8_t> p(size, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  std::uint8_t src[] = {10, 0, 0, 2}, dst[] = {10, 0, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  return p;
}

// The raw AEAD: one ChaCha20-Poly1305 seal of 1420 bytes on a kept context.
void RawSeal(benchmark::State& state) {
  Key key = generatePrivateKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> buf(kPacket + 16, 1);
  std::uint8_t nonce[12] = {};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), kPacket);
    EVP_EncryptFinal_ex(ctx, buf.data() + kPacket, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPacket);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(RawSeal);

void RawOpen(benchmark::State& state) {
  Key key = generatePrivateKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> sealed(kPacket + 16, 1), buf(kPacket + 16);
  seal(key, 0, std::span(sealed).first(kPacket), {}, sealed);
  std::uint8_t nonce[12] = {};
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(),
                sealed.size());  // the transport path decrypts a copy too
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + kPacket);
    EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), kPacket);
    if (EVP_DecryptFinal_ex(ctx, buf.data() + kPacket, &len) != 1) state.SkipWithError("open");
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(RawOpen);

// What the device does per outgoing packet: under its lock the allowed-IPs
// lookup and the counter, then header, padding and encryption in place.
void TransportSeal(benchmark::State& state) {
  std::mutex mu;
  AllowedIps<PeerPtr> routes;
  auto peer = std::make_shared<Peer>();
  auto kp = std::make_shared<Keypair>();
  kp->keys.send = generatePrivateKey();
  peer->current = kp;
  for (int i = 0; i < 64; ++i) {
    routes.insert(*parsePrefix("10." + std::to_string(i) + ".0.0/16"), std::make_shared<Peer>());
  }
  routes.insert(*parsePrefix("10.0.0.1/32"), peer);
  auto packet = ipv4Packet(kPacket);
  std::vector<std::uint8_t> buf(kTransportHeaderSize + kPacket + kTransportTrailer);
  std::memcpy(buf.data() + kTransportHeaderSize, packet.data(), kPacket);
  for (auto _ : state) {
    // Encryption in place overwrote the IP header: put it back (the payload
    // may stay ciphertext, as in RawSeal).
    std::memcpy(buf.data() + kTransportHeaderSize, packet.data(), 20);
    KeypairPtr k;
    std::uint64_t counter;
    {
      std::lock_guard lock(mu);
      IpInfo ip = ipInfo(std::span(buf).subspan(kTransportHeaderSize, kPacket));
      const PeerPtr* p = routes.lookup(ip.destination);
      k = (*p)->current;
      counter = k->sendCounter.fetch_add(1, std::memory_order_relaxed);
    }
    std::size_t n = sealTransport(buf, kPacket, kPacket, k->keys.send, 7, counter);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(TransportSeal);

// Per incoming packet: index lookup and replay check under the lock,
// decryption in place, then the replay record and the source check.
void TransportOpen(benchmark::State& state) {
  std::mutex mu;
  auto peer = std::make_shared<Peer>();
  auto kp = std::make_shared<Keypair>();
  kp->keys.recv = generatePrivateKey();
  std::unordered_map<std::uint32_t, KeypairPtr> indices;
  for (std::uint32_t i = 0; i < 256; ++i) indices[i * 7919] = std::make_shared<Keypair>();
  indices[7] = kp;
  AllowedIps<PeerPtr> routes;
  routes.insert(*parsePrefix("10.0.0.2/32"), peer);
  // Datagrams sealed ahead with increasing counters, replayed in order; few
  // enough to stay in cache, as the single datagram of RawOpen does.
  constexpr std::size_t kAhead = 256;
  std::vector<std::vector<std::uint8_t>> sealed;
  auto packet = ipv4Packet(kPacket);
  for (std::size_t c = 0; c < kAhead; ++c) {
    std::vector<std::uint8_t> d(kTransportHeaderSize + kPacket + kTransportTrailer);
    std::memcpy(d.data() + kTransportHeaderSize, packet.data(), kPacket);
    d.resize(sealTransport(d, kPacket, kPacket, kp->keys.recv, 7, c));
    sealed.push_back(std::move(d));
  }
  std::vector<std::uint8_t> buf(sealed[0].size());
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (i == kAhead) {
      kp->replay.reset();
      i = 0;
    }
    const auto& d = sealed[i++];
    std::memcpy(buf.data(), d.data(), d.size());  // the read from the binding
    KeypairPtr k;
    std::uint64_t counter = load64(buf.data() + transport::kCounter);
    {
      std::lock_guard lock(mu);
      k = indices.find(load32(buf.data() + transport::kReceiver))->second;
      if (!k->replay.check(counter)) state.SkipWithError("replay");
    }
    auto n = openTransport(buf, k->keys.recv);
    if (!n) state.SkipWithError("open");
    {
      std::lock_guard lock(mu);
      k->replay.accept(counter);
      IpInfo ip = ipInfo(std::span(buf).subspan(kTransportHeaderSize, *n));
      benchmark::DoNotOptimize(routes.lookup(ip.source));
    }
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(TransportOpen);

// The X25519 calls of one handshake: two public-key derivations and six DHs.
void RawX25519(benchmark::State& state) {
  Key a = generatePrivateKey(), b = generatePrivateKey(), out;
  Key pb = publicKey(b);
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) crypto_scalarmult_curve25519_base(out.data(), a.data());
    for (int i = 0; i < 6; ++i)
      benchmark::DoNotOptimize(crypto_scalarmult_curve25519(out.data(), a.data(), pb.data()));
  }
}
BENCHMARK(RawX25519);

// A whole handshake, both sides, with mac1 made and checked on both messages.
void Handshake(benchmark::State& state) {
  Identity i, r;
  i.priv = generatePrivateKey();
  i.pub = publicKey(i.priv);
  r.priv = generatePrivateKey();
  r.pub = publicKey(r.priv);
  i.valid = r.valid = true;
  PeerStatic ir, ri;
  ir.remote = r.pub;
  ri.remote = i.pub;
  precompute(i, ir);
  precompute(r, ri);
  CookieGenerator toR, toI;
  toR.setRemoteKey(r.pub);
  toI.setRemoteKey(i.pub);
  CookieChecker atR, atI;
  atR.setLocalKey(r.pub);
  atI.setLocalKey(i.pub);
  TimePoint t{};
  auto wall = std::chrono::system_clock::now();
  std::array<std::uint8_t, kInitiationSize> init;
  std::array<std::uint8_t, kResponseSize> resp;
  for (auto _ : state) {
    wg::Handshake hi;
    wall += seconds(1);
    bool ok = createInitiation(i, ir, 1, wall, hi, init);
    toR.addMacs(init, t);
    ok = ok && atR.checkMac1(init);
    auto c = consumeInitiation(r, init);
    ok = ok && c && createResponse(ri, 2, c->hs, resp);
    toI.addMacs(resp, t);
    ok = ok && atI.checkMac1(resp) && consumeResponse(i, ir, hi, resp);
    auto si = deriveSession(hi);
    auto sr = c ? deriveSession(c->hs) : std::nullopt;
    if (!ok || !si || !sr) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(Handshake);

// A tunnel device that hands out `budget` copies of one packet as fast as
// they are read, then waits for more; writes are dropped.
class GeneratorTun : public Tun {
 public:
  GeneratorTun(boost::asio::any_io_executor ex, std::vector<std::uint8_t> packet)
      : wake_(ex), packet_(std::move(packet)) {}
  void refill(int n) {
    budget_ = n;
    wake_.cancel();
  }
  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    while (budget_ == 0) {
      if (closed_) co_return base::closedError();
      wake_.expires_after(std::chrono::hours(1));
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    --budget_;
    std::memcpy(out.data(), packet_.data(), packet_.size());
    co_return packet_.size();
  }
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t>) override {
    co_return base::Error();
  }
  int mtu() const override { return kDefaultMtu; }
  void close() override {
    closed_ = true;
    wake_.cancel();
  }
  void onFailure(std::function<void(base::Error)>) override {}

 private:
  boost::asio::steady_timer wake_;
  std::vector<std::uint8_t> packet_;
  int budget_ = 0;
  bool closed_ = false;
};

// The whole send path of a device (tunnel read, routing, counter, sealing,
// the binding's send) on one thread, after a real handshake with a second
// device; the binding only counts what it is given.
void DeviceSend(benchmark::State& state) {
  boost::asio::io_context io;
  auto packet = ipv4Packet(kPacket);
  std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);  // to 10.0.0.2
  auto tunA = std::make_shared<GeneratorTun>(io.get_executor(), packet);
  auto tunB = std::make_shared<GeneratorTun>(io.get_executor(), packet);
  auto bindA = std::make_shared<wgtest::MemoryBind>(io.get_executor());
  auto bindB = std::make_shared<wgtest::MemoryBind>(io.get_executor());
  auto a = Device::create(io.get_executor(), tunA, bindA, silentLogger());
  auto b = Device::create(io.get_executor(), tunB, bindB, silentLogger());
  Key ka = generatePrivateKey(), kb = generatePrivateKey();
  std::uint64_t sent = 0;
  bool linked = true;
  bindA->onSend([&](std::span<const std::uint8_t> d, const Endpoint&) {
    ++sent;
    if (linked) bindB->inject({d.begin(), d.end()}, *bindB->parseEndpoint("a"));
  });
  bindB->onSend([&](std::span<const std::uint8_t> d, const Endpoint&) {
    bindA->inject({d.begin(), d.end()}, *bindA->parseEndpoint("b"));
  });
  auto setup = [](Device& d, const Key& own, const Key& other, const char* ip) {
    return d.ipcSet("private_key=" + hexKey(own) + "\npublic_key=" + hexKey(publicKey(other)) +
                    "\nendpoint=peer\nallowed_ip=" + ip + "\n") ||
           d.up();
  };
  if (setup(*a, ka, kb, "10.0.0.2/32") || setup(*b, kb, ka, "10.0.0.1/32")) {
    state.SkipWithError("configuration failed");
    return;
  }
  tunA->refill(1);  // starts the handshake; the packet follows it
  for (int i = 0; i < 1000 && a->ipcGet()->find("last_handshake_time_sec=0\n") != std::string::npos;
       ++i) {
    io.run_for(std::chrono::milliseconds(1));
  }
  linked = false;
  constexpr int kBatch = 256;
  for (auto _ : state) {
    std::uint64_t target = sent + kBatch;
    tunA->refill(kBatch);
    while (sent < target) io.run_one();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * kPacket);
  a->close();
  b->close();
  io.run_for(std::chrono::milliseconds(10));
}
BENCHMARK(DeviceSend);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median counts, otherwise the single run.
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_.insert(name);
        times_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nspeed as a fraction of the raw primitives (1.0 = as fast):\n");
    ratio("TransportSeal", "RawSeal");
    ratio("TransportOpen", "RawOpen");
    ratio("DeviceSend", "RawSeal", 256);
    ratio("Handshake", "RawX25519");
  }

 private:
  // `perIteration`: how many of `raw`'s iterations one of `ours` does.
  void ratio(const std::string& ours, const std::string& raw, int perIteration = 1) {
    if (!times_.count(ours) || !times_.count(raw)) return;
    std::printf("  %-14s / %-10s %.3f\n", ours.c_str(), raw.c_str(),
                times_[raw] * perIteration / times_[ours]);
  }
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace
}  // namespace wg

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wg::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
