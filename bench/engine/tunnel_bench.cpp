// Packets through two WireGuard devices whose transports are path binds on
// 127.0.0.1 (discovery on, so the datagrams take the direct UDP path), with
// tunnel devices in memory at both ends. Node A's tunnel device hands out
// copies of one IPv4 packet while fewer than kWindow are in flight (a TCP
// sender's window, without TCP); node B's counts what arrives. Each node runs
// on its own io_context with `threads` threads, as two processes would.
//
// Reported per run: delivered bytes and packets per second, `cores` (CPU
// seconds of the whole process per second: both nodes together), `lost`
// (packets given up after a stall), and the raw AEAD beside it.
//
//   cmake -S . -B build-bench -DBRISEL_BENCH=ON -DBRISEL_TESTS=OFF
//   cmake --build build-bench -j6 --target tunnel_bench && build-bench/bench/engine/tunnel_bench
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <thread>

#include "base/base64.h"
#include "base/event.h"
#include "engine/path_bind.h"
#include "engine/testing/relay_fake.h"
#include "wg/device.h"
#include "wg/testing/helpers.h"
#include "wg/transport.h"
#include "wg/uapi.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr std::int64_t kWindow = 128;
constexpr int kBatch = 4096;
constexpr auto kStall = 50ms;  // no delivery for this long: the in-flight packets are lost

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Sent, delivered and lost packets of the one flow from A to B.
struct Flow {
  std::atomic<std::int64_t> sent{0}, delivered{0}, lost{0};
  std::atomic<std::int64_t> target{0};
  std::mutex mu;
  std::condition_variable reached;

  std::int64_t inFlight() const { return sent - delivered - lost; }
};

// A's tunnel device: a copy of `packet` per read while the window allows.
class SourceTun : public wg::Tun {
 public:
  SourceTun(std::vector<std::uint8_t> packet, Flow& flow)
      : packet_(std::move(packet)), flow_(flow) {}

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    for (;;) {
      base::Event room;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return base::closedError();
        if (!paused_ && flow_.inFlight() < kWindow) break;
        room = room_ = base::Event();
      }
      co_await room.wait();
    }
    ++flow_.sent;
    std::memcpy(out.data(), packet_.data(), packet_.size());
    co_return packet_.size();
  }
  asio::awaitable<base::Error> write(std::span<const std::uint8_t>) override {
    co_return base::Error();
  }
  int mtu() const override { return wg::kDefaultMtu; }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.raise();
  }
  void onFailure(std::function<void(base::Error)>) override {}
  // No more packets until closed.
  void pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  // Room in the window again (from B's side, or the watchdog after a loss).
  void notify() {
    std::lock_guard lock(mu_);
    room_.raise();
  }

 private:
  std::vector<std::uint8_t> packet_;
  Flow& flow_;
  std::mutex mu_;
  base::Event room_;
  bool closed_ = false;
  bool paused_ = false;
};

// B's tunnel device: counts packets and never yields one to read.
class SinkTun : public wg::Tun {
 public:
  SinkTun(asio::any_io_executor ex, Flow& flow) : wake_(ex), flow_(flow) {}
  void setSource(SourceTun* source) { source_ = source; }

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t>) override {
    while (!closed_) {
      wake_.expires_after(1h);
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return base::closedError();
  }
  asio::awaitable<base::Error> write(std::span<const std::uint8_t>) override {
    std::int64_t n = ++flow_.delivered;
    if (SourceTun* s = source_) s->notify();
    if (n >= flow_.target) {
      std::lock_guard lock(flow_.mu);
      flow_.reached.notify_all();
    }
    co_return base::Error();
  }
  int mtu() const override { return wg::kDefaultMtu; }
  void close() override {
    closed_ = true;
    asio::post(wake_.get_executor(), [this] { wake_.cancel(); });
  }
  void onFailure(std::function<void(base::Error)>) override {}

 private:
  asio::steady_timer wake_;
  Flow& flow_;
  std::atomic<SourceTun*> source_{nullptr};
  std::atomic<bool> closed_{false};
};

class IoThreads {
 public:
  explicit IoThreads(int n) : work_(io_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { halt(); }
  void halt() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct Node {
  explicit Node(int threads) : io(threads) {}
  IoThreads io;
  Key priv = wg::generatePrivateKey();
  Key pub = wg::publicKey(priv);
  std::shared_ptr<enginetest::FakeRelay> relay;
  std::shared_ptr<PathBind> bind;
  std::shared_ptr<wg::Tun> tun;
  std::shared_ptr<wg::Device> device;

  void start(std::shared_ptr<enginetest::RelayHub> hub, std::shared_ptr<wg::Tun> t) {
    relay = std::make_shared<enginetest::FakeRelay>(io.executor(), hub, pub);
    bind = PathBind::create(io.executor(), relay, Paths{}, std::nullopt, base::Clocks{},
                            [](const Network&, std::uint16_t port) {
                              return std::vector<Addr>{Addr(ip::make_address("127.0.0.1"), port)};
                            });
    tun = std::move(t);
    device = wg::Device::create(io.executor(), tun, bind, wg::silentLogger());
    std::weak_ptr<wg::Device> dev = device;
    bind->setInitiate([dev](const Key& k) {
      if (auto d = dev.lock()) (void)d->sendHandshake(k);
    });
  }

  bool configure(const Node& other, const std::string& allowed) {
    if (device->ipcSet("private_key=" + wg::hexKey(priv) + "\npublic_key=" + wg::hexKey(other.pub) +
                       "\nendpoint=" + base::encodeBase64URL(other.pub) +
                       "\nallowed_ip=" + allowed + "\n") ||
        device->up()) {
      return false;
    }
    bind->setKeys(priv, {other.pub});
    auto f = asio::co_spawn(io.executor(),
                            bind->connect(base::Context::background(), "ws://relay", "", "{}"),
                            asio::use_future);
    return !f.get();
  }

  // The threads stop first: closing the path socket while another thread
  // starts a receive on it is a race.
  void stop() {
    io.halt();
    bind->stop();
    device->close();
  }
};

// Args: IP packet size, threads per node.
void Tunnel(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Flow flow;
  auto hub = std::make_shared<enginetest::RelayHub>();
  Node a(threads), b(threads);
  std::string payload(size - 28, 'x');
  auto source = std::make_shared<SourceTun>(
      wgtest::udpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 2000, payload), flow);
  auto sink = std::make_shared<SinkTun>(b.io.executor(), flow);
  sink->setSource(source.get());
  a.start(hub, source);
  b.start(hub, sink);
  if (!a.configure(b, "10.0.0.2/32") || !b.configure(a, "10.0.0.1/32")) {
    state.SkipWithError("configuration failed");
    return;
  }
  // The first packets go through the relay and start the handshake; wait
  // for the direct path before measuring.
  for (int i = 0; i < 500 && a.bind->peerPaths()[b.pub] != "direct"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (a.bind->peerPaths()[b.pub] != "direct") {
    state.SkipWithError("no direct path");
  }
  // Until `count` more packets arrived; false when nothing arrives at all.
  auto pump = [&](std::int64_t count) {
    flow.target = flow.delivered + count;
    std::unique_lock lock(flow.mu);
    std::int64_t last = flow.delivered;
    for (int idle = 0; idle < 100;) {
      if (flow.reached.wait_for(lock, kStall, [&] { return flow.delivered >= flow.target; })) {
        return true;
      }
      if (flow.delivered != last) {
        last = flow.delivered;
        idle = 0;
        continue;
      }
      // Nothing arrived for kStall: what is in flight was dropped.
      flow.lost += flow.inFlight();
      source->notify();
      ++idle;
    }
    return false;
  };
  if (!pump(kBatch)) state.SkipWithError("no packets arrive");
  double cpu0 = cpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  std::int64_t delivered0 = flow.delivered, lost0 = flow.lost;
  for (auto _ : state) {
    if (!pump(kBatch)) {
      state.SkipWithError("stalled");
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::int64_t delivered = flow.delivered - delivered0;
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<std::int64_t>(size));
  state.counters["cores"] = (cpuSeconds() - cpu0) / seconds;
  state.counters["lost"] = double(flow.lost - lost0);
  flow.target = std::numeric_limits<std::int64_t>::max();
  // The packets in flight finish before the nodes' threads stop: a crypto
  // worker hands each one back to its node's io_context.
  source->pause();
  for (std::int64_t last = -1; last != flow.delivered;) {
    last = flow.delivered;
    std::this_thread::sleep_for(100ms);
  }
  sink->setSource(nullptr);
  a.stop();
  b.stop();
}
BENCHMARK(Tunnel)
    ->ArgNames({"size", "threads"})
    ->ArgsProduct({{1420, 92}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The anchor: one ChaCha20-Poly1305 seal of 1420 bytes per packet on one core.
void RawSeal(benchmark::State& state) {
  Key key = wg::generatePrivateKey();
  std::vector<std::uint8_t> buf(wg::kTransportHeaderSize + 1420 + wg::kTransportTrailer, 1);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wg::sealTransport(buf, 1420, 1420, key, 7, counter++));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1420);
}
BENCHMARK(RawSeal);

}  // namespace
}  // namespace engine

BENCHMARK_MAIN();
