// What the stack's benchmarks share: two stacks joined in memory by a link
// that carries every packet one way, optionally after a fixed delay, and
// counts them, dropping a share of them if asked; a TCP connection across it;
// the process's resident size.
//
// Everything here runs on the benchmark's own io_context (one thread); the
// stacks' lwIP work runs on the netstack thread as always.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "netstack/stack.h"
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

// One direction of the link: reads packets from one stack's tunnel face and
// writes them into the other's, each `delay` after it was read, and drops
// `lossPerMille` of every thousand at spread, repeatable places, in runs of
// `burst` (a queue that overflows loses several in a row). Buffers are
// reused, so the link itself allocates nothing once warm.
class Link {
 public:
  Link(asio::io_context& io, std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to,
       std::chrono::milliseconds delay, unsigned lossPerMille = 0, unsigned burst = 1)
      : from_(std::move(from)),
        to_(std::move(to)),
        delay_(delay),
        lossPerMille_(lossPerMille),
        burst_(std::max(burst, 1u)),
        wake_(io) {}

  void start(asio::io_context& io) {
    if (delay_.count() == 0) {
      asio::co_spawn(io, direct(), asio::detached);
    } else {
      asio::co_spawn(io, intake(), asio::detached);
      asio::co_spawn(io, delivery(), asio::detached);
    }
  }

  std::uint64_t packets() const { return packets_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct InFlight {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  asio::awaitable<void> direct() {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = co_await from_->read(buf);
      if (!n) co_return;
      ++packets_;
      if (drop()) continue;
      auto write = to_->write(std::span(buf).first(*n));
      if (co_await std::move(write)) co_return;
    }
  }

  asio::awaitable<void> intake() {
    std::vector<std::uint8_t> scratch(65535);
    for (;;) {
      auto read = from_->read(scratch);
      auto n = co_await std::move(read);
      if (!n) {
        closed_ = true;
        wake_.cancel();
        co_return;
      }
      std::vector<std::uint8_t> buf;
      if (!spare_.empty()) {
        buf = std::move(spare_.back());
        spare_.pop_back();
      }
      buf.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
      ++packets_;
      if (drop()) {
        spare_.push_back(std::move(buf));
        continue;
      }
      queue_.push_back({std::chrono::steady_clock::now() + delay_, std::move(buf)});
      if (queue_.size() == 1) wake_.cancel();
    }
  }

  asio::awaitable<void> delivery() {
    while (!closed_) {
      if (queue_.empty()) {
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
      } else if (queue_.front().due > std::chrono::steady_clock::now()) {
        wake_.expires_at(queue_.front().due);
      } else {
        InFlight packet = std::move(queue_.front());
        queue_.pop_front();
        auto write = to_->write(packet.bytes);
        if (co_await std::move(write)) co_return;
        spare_.push_back(std::move(packet.bytes));
        continue;
      }
      auto wait = wake_.async_wait(base::use_nothrow);
      co_await std::move(wait);
    }
  }

  // A fixed linear congruential sequence: every run drops the same packets.
  bool drop() {
    if (lossPerMille_ == 0) return false;
    if (runLeft_ == 0) {
      lossState_ = lossState_ * 6364136223846793005ull + 1442695040888963407ull;
      if ((lossState_ >> 33) % (1000ull * burst_) >= lossPerMille_) return false;
      runLeft_ = burst_;
    }
    --runLeft_;
    ++dropped_;
    return true;
  }

  std::shared_ptr<wg::Tun> from_, to_;
  const std::chrono::milliseconds delay_;
  const unsigned lossPerMille_;
  const unsigned burst_;
  unsigned runLeft_ = 0;
  std::uint64_t lossState_ = 1;
  std::uint64_t dropped_ = 0;
  asio::steady_timer wake_;
  std::deque<InFlight> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool closed_ = false;
  std::uint64_t packets_ = 0;
};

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

// Stacks a (10.0.0.1) and b (10.0.0.2), joined both ways by links with
// `delay`, `lossPerMille` and `burst` each way, and one connection from a's
// client to b's server.
struct Pair {
  Pair(asio::io_context& io, std::chrono::milliseconds delay, unsigned lossPerMille = 0,
       unsigned burst = 1)
      : a(Stack::create(boost::asio::ip::make_address_v4("10.0.0.1")).value()),
        b(Stack::create(boost::asio::ip::make_address_v4("10.0.0.2")).value()),
        ab(io, a.tun(), b.tun(), delay, lossPerMille, burst),
        ba(io, b.tun(), a.tun(), delay, lossPerMille, burst) {
    ab.start(io);
    ba.start(io);
    run(io, [&]() -> asio::awaitable<void> {
      auto listener = co_await b.listen(0);
      auto dialing = a.dial(base::Context::background(), listener->localEndpoint());
      auto c = co_await std::move(dialing);
      auto s = co_await listener->accept();
      client.emplace(std::move(*c));
      server.emplace(std::move(*s));
    }());
  }

  // Closes the connection and both stacks, then lets the links end.
  void close(asio::io_context& io) {
    client.reset();
    server.reset();
    a.close();
    b.close();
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

  // Sends `total` bytes from client to server without a pause: one writer and
  // one reader loop over small buffers of their own.
  void stream(asio::io_context& io, std::uint64_t total) {
    using namespace asio::experimental::awaitable_operators;
    run(io, [&]() -> asio::awaitable<void> {
      auto both = pour(*client, total) && drain(*server, total);
      co_await std::move(both);
    }());
  }

  Stack a, b;
  Link ab, ba;
  std::optional<TcpStream> client, server;
};

}  // namespace netstack::bench
