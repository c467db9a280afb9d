// Packets per second through the packet filter's write path (packets from
// peers into the system interface), beside a wrapper that only passes them
// through, in the same run. Each iteration writes one batch of kBatch packets
// from one coroutine into a tunnel device that only counts them.
//
//   tcp_ack:        TCP segments with ACK under the initial rules (no lookup)
//   udp_flows_1000: UDP replies spread over 1,000 flows the host opened
//                   (one flow-table lookup each)
//   syn_dropped:    SYNs to an unlisted port, all dropped (the filter never
//                   reaches the wrapped device; the pass-through does)
//
//   cmake -S . -B build-bench -DBRISEL_BENCH=ON -DBRISEL_TESTS=OFF
//   cmake --build build-bench -j4 --target filter_bench && build-bench/bench/engine/filter_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <vector>

#include "engine/filter_tun.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBatch = 1024;
constexpr std::uint32_t kHost = 0x0a000001;
constexpr std::uint32_t kPeerBase = 0x0a000100;

enum Kind { kTcpAck, kUdpFlows, kSynDropped };

Bytes packet(std::uint8_t protocol, std::uint32_t src, std::uint32_t dst, std::uint16_t sport,
             std::uint16_t dport, std::uint8_t tcpFlags) {
  Bytes b(20 + 20 + 64, 0);
  b[0] = 0x45;
  b[2] = std::uint8_t(b.size() >> 8), b[3] = std::uint8_t(b.size());
  b[8] = 64;
  b[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    b[12 + i] = std::uint8_t(src >> (24 - 8 * i));
    b[16 + i] = std::uint8_t(dst >> (24 - 8 * i));
  }
  b[20] = std::uint8_t(sport >> 8), b[21] = std::uint8_t(sport);
  b[22] = std::uint8_t(dport >> 8), b[23] = std::uint8_t(dport);
  b[32] = 0x50;
  b[33] = tcpFlags;
  return b;
}

// The system interface's side: counts what reaches it; reads hand out the
// queued packets the host "sends".
class CountingTun final : public wg::Tun {
 public:
  std::int64_t written = 0;
  std::deque<Bytes> toRead;

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    Bytes p = std::move(toRead.front());
    toRead.pop_front();
    std::copy(p.begin(), p.end(), out.begin());
    co_return p.size();
  }
  asio::awaitable<base::Error> write(std::span<const std::uint8_t> p) override {
    benchmark::DoNotOptimize(p.data());
    ++written;
    co_return base::Error();
  }
  int mtu() const override { return 1420; }
  void close() override {}
  void onFailure(std::function<void(base::Error)>) override {}
};

// The anchor: the same coroutine layer as the filter, without the filter.
class PassThroughTun final : public wg::Tun {
 public:
  explicit PassThroughTun(std::shared_ptr<wg::Tun> inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    auto op = inner_->read(out);
    co_return co_await std::move(op);
  }
  asio::awaitable<base::Error> write(std::span<const std::uint8_t> p) override {
    auto op = inner_->write(p);
    co_return co_await std::move(op);
  }
  int mtu() const override { return inner_->mtu(); }
  void close() override { inner_->close(); }
  void onFailure(std::function<void(base::Error)> h) override { inner_->onFailure(std::move(h)); }

 private:
  std::shared_ptr<wg::Tun> inner_;
};

// The packets written in each batch, in turn.
std::vector<Bytes> incoming(Kind kind, int flows) {
  std::vector<Bytes> out;
  switch (kind) {
    case kTcpAck:
      out.push_back(packet(kProtoTcp, kPeerBase, kHost, 443, 50000, 0x10));
      break;
    case kSynDropped:
      out.push_back(packet(kProtoTcp, kPeerBase, kHost, 50000, 22, 0x02));
      break;
    case kUdpFlows:
      for (int i = 0; i < flows; ++i) {
        out.push_back(packet(kProtoUdp, kPeerBase + std::uint32_t(i), kHost, 53, 40000, 0));
      }
      break;
  }
  return out;
}

// Opens `flows` outgoing UDP flows through `tun`'s read path.
void openFlows(asio::io_context& io, CountingTun& inner, wg::Tun& tun, int flows) {
  for (int i = 0; i < flows; ++i) {
    inner.toRead.push_back(packet(kProtoUdp, kHost, kPeerBase + std::uint32_t(i), 40000, 53, 0));
  }
  asio::co_spawn(
      io,
      [&tun, flows]() -> asio::awaitable<void> {
        Bytes buf(2000);
        for (int i = 0; i < flows; ++i) {
          auto op = tun.read(buf);
          auto n = co_await std::move(op);
          if (!n.ok()) std::abort();
        }
      },
      asio::detached);
  io.run();
  io.restart();
}

template <bool kFiltered>
void writePath(benchmark::State& state, Kind kind, int flows) {
  asio::io_context io;
  auto inner = std::make_shared<CountingTun>();
  std::shared_ptr<wg::Tun> tun;
  if constexpr (kFiltered) {
    tun = FilterTun::create(inner);
  } else {
    tun = std::make_shared<PassThroughTun>(inner);
  }
  openFlows(io, *inner, *tun, flows);
  const auto packets = incoming(kind, flows);

  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) {
            auto op = tun->write(packets[std::size_t(i) % packets.size()]);
            auto err = co_await std::move(op);
            if (err) std::abort();
          }
        },
        asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["delivered"] =
      benchmark::Counter(double(inner->written), benchmark::Counter::kIsRate);
}

void BM_PassThrough(benchmark::State& state, Kind kind, int flows) {
  writePath<false>(state, kind, flows);
}
void BM_Filter(benchmark::State& state, Kind kind, int flows) {
  writePath<true>(state, kind, flows);
}
BENCHMARK_CAPTURE(BM_PassThrough, tcp_ack, kTcpAck, 0);
BENCHMARK_CAPTURE(BM_Filter, tcp_ack, kTcpAck, 0);
BENCHMARK_CAPTURE(BM_PassThrough, udp_flows_1000, kUdpFlows, 1000);
BENCHMARK_CAPTURE(BM_Filter, udp_flows_1000, kUdpFlows, 1000);
BENCHMARK_CAPTURE(BM_PassThrough, syn_dropped, kSynDropped, 0);
BENCHMARK_CAPTURE(BM_Filter, syn_dropped, kSynDropped, 0);

}  // namespace
}  // namespace engine

BENCHMARK_MAIN();
