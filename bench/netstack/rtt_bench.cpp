// One TCP flow between two stacks whose link delays every packet by a fixed
// time each way: how far the stack's windows carry a flow over a long round
// trip. The zero-delay run is the anchor; the 20 ms run (40 ms round trip) is
// the real path. The connection is warmed up first, so the figures are of
// the steady state, not of slow start.
//
// Counters: `Mbit_s` is the payload rate per wall-clock second;
// `rss_idle_MiB` is the process's resident size with both stacks up and the
// connection open but unused; `rss_load_MiB` the largest resident size seen
// during the measured transfers; `rss_after_MiB` the resident size once they
// have ended (what the allocator kept). Repetitions run in one process, so
// only the first one's idle figure is of a fresh process.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench_link.h"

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

void BM_TcpRoundTrip(benchmark::State& state) {
  const std::chrono::milliseconds delay(state.range(0));
  constexpr std::uint64_t kTransfer = 64 << 20;
  asio::io_context io;
  Pair pair(io, delay);
  double idle = residentMiB();
  pair.stream(io, kTransfer / 2);
  ResidentPeak load(io);
  for (auto _ : state) pair.stream(io, kTransfer);
  load.stop();
  double after = residentMiB();
  double bytes = double(state.iterations()) * kTransfer;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["Mbit_s"] = benchmark::Counter(bytes * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["rss_idle_MiB"] = idle;
  state.counters["rss_load_MiB"] = load.peak();
  state.counters["rss_after_MiB"] = after;
  pair.close(io);
}
BENCHMARK(BM_TcpRoundTrip)
    ->ArgName("one_way_ms")
    ->Arg(0)
    ->Arg(20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace netstack::bench
