// TCP throughput between two stacks wired back to back in memory: what the
// stack itself costs per byte and per packet, before any WireGuard work.
// The delayed links of rtt_bench.cpp run in the same program.
//
//   cmake -S . -B build-bench -DBRISEL_BENCH=ON -DBRISEL_TESTS=OFF
//   cmake --build build-bench -j8 --target netstack_bench &&
//   build-bench/bench/netstack/netstack_bench
//
// Rates are per wall-clock second (two threads work: the benchmark's and the
// netstack thread). `packets` counts what crossed the link both ways;
// `cpu_ns_packet` and `cpu_ns_KiB` are the CPU time of all threads per packet
// and per KiB of payload, which a loaded machine disturbs far less.
#include <benchmark/benchmark.h>

#include "bench_link.h"

namespace netstack::bench {
namespace {

void BM_TcpStream(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  Pair pair(io);
  std::vector<std::uint8_t> out(chunk, 0x33), in(chunk);
  std::uint64_t before = pair.packets();
  double cpu = processCpuSeconds();
  for (auto _ : state) pair.transfer(io, out, in);
  cpu = processCpuSeconds() - cpu;
  double packets = double(pair.packets() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
  state.counters["packets"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["cpu_ns_packet"] = cpu * 1e9 / packets;
  state.counters["cpu_ns_KiB"] = cpu * 1e9 * 1024 / double(state.iterations() * chunk);
  state.counters["rss_MiB"] = residentMiB();
  pair.close(io);
}
BENCHMARK(BM_TcpStream)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// One long transfer on one connection: the resident size after it must be
// the one after the first 256 MiB, whatever the length. Argument: GiB.
void BM_TcpLongTransfer(benchmark::State& state) {
  const std::uint64_t total = std::uint64_t(state.range(0)) << 30;
  constexpr std::uint64_t kWarm = 256 << 20;
  asio::io_context io;
  Pair pair(io);
  double start = residentMiB(), warm = 0, end = 0;
  for (auto _ : state) {
    pair.stream(io, kWarm);
    warm = residentMiB();
    pair.stream(io, total - kWarm);
    end = residentMiB();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["rss_start_MiB"] = start;
  state.counters["rss_256MiB_MiB"] = warm;
  state.counters["rss_end_MiB"] = end;
  pair.close(io);
}
BENCHMARK(BM_TcpLongTransfer)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace netstack::bench

BENCHMARK_MAIN();
