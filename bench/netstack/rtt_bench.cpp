// One TCP flow between two stacks whose link delays every packet by a fixed
// time each way: how far the stack's windows carry a flow over a long round
// trip, and how it copes with loss. The zero-delay run is the anchor; the
// 20 ms run (40 ms round trip) is the real path, clean and with 0.1%, 1% and
// 2% of the packets lost each way (seeded, netstack/testing/link.h), one at a time
// or in runs of 16 (a queue that overflows). Each lossy case runs with the
// model-based controller and, beside it (`cubic:1`), with CUBIC, which like
// every loss-based sender is held near 1.22 * MSS / (RTT * sqrt(loss)):
// 10 Mbit/s at 0.1%, 3 Mbit/s at 1%. The connection is warmed up first, so
// the figures are of the steady state, not of slow start. The dialing side
// sends, or with `back:1` the accepting side. The `rate_mbit:500` cases put
// a 500 Mbit/s bottleneck with a drop-tail queue of `queue_kib` in front of
// the clean path: loss that grows with the sender's bursts and probes, as
// the wan link's delay line loses frames when its socket overflows.
//
// Counters: `Mbit_s` is the payload rate per wall-clock second;
// `retransmitted_pct` the share of the sender's data segments that were
// retransmissions; `queue_drops` the data direction's drops at the bottleneck queue; `timeouts` and
// `probes` the retransmission timeouts and tail-loss probes of the measured transfers;
// `rss_idle_MiB` is the process's resident size with both stacks up and the connection open but
// unused; `rss_load_MiB` the largest resident size seen during the measured transfers;
// `rss_after_MiB` the resident size once they have ended (what the allocator kept). Repetitions run
// in one process, so only the first one's idle figure is of a fresh process.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench_link.h"
#include "flight.h"
#include "netstack/congestion.h"
#include "netstack/core.h"

namespace netstack::bench {
namespace {

// Samples the resident size every 20 ms until stopped.
class ResidentPeak {
 public:
  explicit ResidentPeak(asio::io_context& io) : timer_(io) {
    asio::co_spawn(io, sample(), asio::detached);
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  double peak() const { return peak_; }

 private:
  asio::awaitable<void> sample() {
    while (!stopped_) {
      peak_ = std::max(peak_, residentMiB());
      timer_.expires_after(std::chrono::milliseconds(20));
      auto wait = timer_.async_wait(base::use_nothrow);
      co_await std::move(wait);
    }
  }

  asio::steady_timer timer_;
  bool stopped_ = false;
  double peak_ = 0;
};

detail::RecoveryCounts recoveryCounts(asio::io_context& io) {
  detail::RecoveryCounts counts;
  run(io, [&]() -> asio::awaitable<void> {
    auto reading = detail::Core::get().call([] { return detail::recoveryCounts(); });
    counts = co_await std::move(reading);
  }());
  return counts;
}

void BM_TcpRoundTrip(benchmark::State& state) {
  setCongestionControl(state.range(3) ? CongestionControl::cubic : CongestionControl::model);
  const bool back = state.range(4) != 0;
  netstacktest::LinkShape shape;
  shape.delay = std::chrono::milliseconds(state.range(0));
  shape.loss = double(state.range(1)) / 10000;
  shape.burst = static_cast<unsigned>(state.range(2));
  shape.rate = double(state.range(5)) * 1e6;
  shape.queueBytes = std::size_t(state.range(6)) << 10;
  // Lossy runs move less, so that a stack that copes badly still ends.
  const std::uint64_t kTransfer = shape.loss == 0 ? 64 << 20 : 16 << 20;
  asio::io_context io;
  Pair pair(io, shape);
  double idle = residentMiB();
  pair.stream(io, kTransfer / 2, back);
  ResidentPeak load(io);
  const auto countsBefore = recoveryCounts(io);
  for (auto _ : state) pair.stream(io, kTransfer, back);
  const auto countsAfter = recoveryCounts(io);
  load.stop();
  double after = residentMiB();
  double bytes = double(state.iterations()) * kTransfer;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["Mbit_s"] = benchmark::Counter(bytes * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["rss_idle_MiB"] = idle;
  state.counters["rss_load_MiB"] = load.peak();
  state.counters["rss_after_MiB"] = after;
  const auto& data = back ? pair.net.path.ba.counts() : pair.net.path.ab.counts();
  state.counters["dropped"] =
      double(pair.net.path.ab.counts().randomLosses + pair.net.path.ba.counts().randomLosses);
  state.counters["queue_drops"] = double(data.queueDrops);
  // Of the data segments the sender sent, the share that were sent again.
  state.counters["timeouts"] = double(countsAfter.timeouts - countsBefore.timeouts);
  state.counters["probes"] = double(countsAfter.probes - countsBefore.probes);
  state.counters["retransmitted_pct"] =
      data.dataSegments ? 100.0 * double(data.retransmitted) / double(data.dataSegments) : 0;
  pair.close(io);
}
BENCHMARK(BM_TcpRoundTrip)
    ->ArgNames({"one_way_ms", "loss_per_10k", "burst", "cubic", "back", "rate_mbit", "queue_kib"})
    ->ArgsProduct({{20}, {0, 10, 100, 200}, {1}, {0, 1}, {0}, {0}, {0}})
    ->Args({20, 0, 1, 0, 1, 0, 0})
    ->Args({20, 100, 1, 0, 1, 0, 0})
    ->Args({0, 0, 1, 0, 0, 0, 0})
    ->Args({20, 10, 16, 0, 0, 0, 0})
    ->Args({20, 100, 16, 0, 0, 0, 0})
    ->ArgsProduct({{20}, {0}, {1}, {0, 1}, {0}, {500}, {64, 256}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace netstack::bench
