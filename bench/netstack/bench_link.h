// What the stack's benchmarks share: two stacks joined in memory by a path
// (netstack/testing/link.h: delay, bottleneck, seeded loss) and a TCP connection
// across it; the process's resident size.
//
// Everything here runs on the benchmark's own io_context (one thread); the
// stacks' lwIP work runs on the netstack thread as always.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "netstack/stack.h"
#include "netstack/testing/link.h"
#include "netstack/testing/streams.h"

namespace netstack::bench {

// Resident set size of this process in MiB, from /proc (0 where there is none).
inline double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

// CPU time of all of this process's threads, in seconds: what a transfer
// costs whatever else the machine is doing.
inline double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs `body` to its end on `io`.
inline void run(asio::io_context& io, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
}

inline constexpr std::size_t kStreamBuffer = 256 << 10;

inline asio::awaitable<void> pour(TcpStream& s, std::uint64_t total) {
  std::vector<std::uint8_t> buf(kStreamBuffer, 0x7e);
  for (std::uint64_t done = 0; done < total;) {
    auto n = std::min<std::uint64_t>(buf.size(), total - done);
    auto write = netstacktest::writeAll(s, std::span(buf).first(n));
    if (co_await std::move(write)) co_return;
    done += n;
  }
}

inline asio::awaitable<void> drain(TcpStream& s, std::uint64_t total) {
  std::vector<std::uint8_t> buf(kStreamBuffer);
  for (std::uint64_t done = 0; done < total;) {
    auto n = std::min<std::uint64_t>(buf.size(), total - done);
    auto read = netstacktest::readAll(s, std::span(buf).first(n));
    if (co_await std::move(read)) co_return;
    done += n;
  }
}

// Stacks a (10.0.0.1) and b (10.0.0.2), joined by a path of `shape` each
// way, and one connection from a's client to b's server.
struct Pair {
  Pair(asio::io_context& io, netstacktest::LinkShape shape = {}) : net(io, shape) {
    run(io, [&]() -> asio::awaitable<void> {
      auto listener = co_await net.b.listen(0);
      auto dialing = net.a.dial(base::Context::background(), listener->localEndpoint());
      auto c = co_await std::move(dialing);
      auto s = co_await listener->accept();
      client.emplace(std::move(*c));
      server.emplace(std::move(*s));
    }());
  }

  std::uint64_t packets() const {
    return net.path.ab.counts().packets + net.path.ba.counts().packets;
  }

  // Closes the connection and both stacks, then lets the links end.
  void close(asio::io_context& io) {
    client.reset();
    server.reset();
    net.a.close();
    net.b.close();
    io.run();
  }

  // Sends `out` from client to server, read into `in`.
  void transfer(asio::io_context& io, std::span<const std::uint8_t> out,
                std::span<std::uint8_t> in) {
    using namespace asio::experimental::awaitable_operators;
    run(io, [&]() -> asio::awaitable<void> {
      auto both = netstacktest::writeAll(*client, out) && netstacktest::readAll(*server, in);
      co_await std::move(both);
    }());
  }

  // Sends `total` bytes without a pause, from client to server or, with
  // `back`, from server to client: one writer and one reader loop over
  // small buffers of their own.
  void stream(asio::io_context& io, std::uint64_t total, bool back = false) {
    using namespace asio::experimental::awaitable_operators;
    TcpStream& from = back ? *server : *client;
    TcpStream& to = back ? *client : *server;
    run(io, [&]() -> asio::awaitable<void> {
      auto both = pour(from, total) && drain(to, total);
      co_await std::move(both);
    }());
  }

  netstacktest::LinkedStacks net;
  std::optional<TcpStream> client, server;
};

}  // namespace netstack::bench
