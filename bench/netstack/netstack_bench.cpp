// TCP throughput between two stacks wired back to back in memory: what the
// stack itself costs per byte, before any WireGuard work.
//
//   cmake -S . -B build-bench -DBRISEL_BENCH=ON -DBRISEL_TESTS=OFF
//   cmake --build build-bench -j8 --target netstack_bench &&
//   build-bench/bench/netstack/netstack_bench
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "base/asio.h"
#include "netstack/stack.h"
#include "netstack/testing.h"

namespace netstack {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pump(std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto n = co_await from->read(buf);
    if (!n) co_return;
    if (co_await to->write(std::span(buf).first(*n))) co_return;
  }
}

void run(asio::io_context& io, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
}

void BM_TcpStream(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  auto a = Stack::create(boost::asio::ip::make_address_v4("10.0.0.1"));
  auto b = Stack::create(boost::asio::ip::make_address_v4("10.0.0.2"));
  asio::co_spawn(io, pump(a->tun(), b->tun()), asio::detached);
  asio::co_spawn(io, pump(b->tun(), a->tun()), asio::detached);
  std::optional<TcpStream> client, server;
  run(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await b->listen(0);
    auto c = co_await a->dial(base::Context::background(), listener->localEndpoint());
    auto s = co_await listener->accept();
    client.emplace(std::move(*c));
    server.emplace(std::move(*s));
  }());
  std::vector<std::uint8_t> out(chunk, 0x33), in(chunk);
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<void> {
      co_await (testing::writeAll(*client, out) && testing::readAll(*server, in));
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
  client.reset();
  server.reset();
  a->close();
  b->close();
  io.run();
}
BENCHMARK(BM_TcpStream)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace netstack

BENCHMARK_MAIN();
