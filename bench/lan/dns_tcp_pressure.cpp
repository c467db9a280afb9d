// How many lookups over TCP the DNS responder answers while other clients
// hold its connections, beside the same lookups with nobody holding any (the
// anchor), in one run. Each lookup is its own connection: connect, one query,
// its reply within a second; a lookup starts every 50 ms (unless told
// otherwise), so that 120 of them span the responder's time limits.
//
//   idle:    the holders connect and send nothing
//   trickle: the holders send a query one byte every 200 ms
//   stall:   the holders send queries without end and never read a reply
//
// A holder whose connection the responder ends connects again at once, so
// the holders keep up their pressure for the whole run.
//
//   cmake -S . -B build-bench -G Ninja -DBRISEL_BENCH=ON -DBRISEL_TESTS=OFF
//   cmake --build build-bench --target dns_tcp_pressure
//   build-bench/bench/lan/dns_tcp_pressure [lookups] [holders] [ms between lookups]
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "lan/server.h"

namespace {

namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

enum class Hold { None, Idle, Trickle, Stall };

const char* nameOf(Hold h) {
  constexpr const char* kNames[] = {"none (anchor)", "idle", "trickle", "stall"};
  return kNames[static_cast<int>(h)];
}

// An A query for laptop.family.mesh.example with `id`, framed for TCP.
Bytes framedQuery(std::uint16_t id) {
  // The length in front (set last), then the header: the id, recursion desired, one question.
  Bytes q = {0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q[2] = static_cast<std::uint8_t>(id >> 8);
  q[3] = static_cast<std::uint8_t>(id);
  for (std::string label : {"laptop", "family", "mesh", "example"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  q[0] = static_cast<std::uint8_t>((q.size() - 2) >> 8);
  q[1] = static_cast<std::uint8_t>(q.size() - 2);
  return q;
}

struct Holders {
  Hold how = Hold::None;
  ip::tcp::endpoint at;
  std::atomic<bool> stopping{false};
  std::atomic<int> connects{0};
  std::list<ip::tcp::socket> sockets;  // used on the holders' thread only
};

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(base::use_nothrow);
}

// One holder: a connection kept open (and reopened) in the chosen way.
asio::awaitable<void> hold(Holders& h, ip::tcp::socket& s) {
  const Bytes q = framedQuery(7);
  while (!h.stopping) {
    boost::system::error_code ignored;
    s.close(ignored);
    if (h.how == Hold::Stall) {
      // A small window fills the responder's buffers for this connection sooner.
      s.open(ip::tcp::v4(), ignored);
      s.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
    }
    auto [ec] = co_await s.async_connect(h.at, base::use_nothrow);
    if (ec) {
      co_await pause(10ms);
      continue;
    }
    ++h.connects;
    if (h.how == Hold::Idle) {
      std::array<std::uint8_t, 512> b{};
      for (;;) {
        auto [readErr, n] = co_await s.async_read_some(asio::buffer(b), base::use_nothrow);
        if (readErr) break;
      }
    } else if (h.how == Hold::Trickle) {
      for (std::size_t i = 0; !h.stopping; i = (i + 1) % q.size()) {
        auto [writeErr, n] =
            co_await asio::async_write(s, asio::buffer(&q[i], 1), base::use_nothrow);
        if (writeErr) break;
        co_await pause(200ms);
      }
    } else {
      Bytes many;
      for (int i = 0; i < 1000; ++i) many.insert(many.end(), q.begin(), q.end());
      for (;;) {
        auto [writeErr, n] = co_await asio::async_write(s, asio::buffer(many), base::use_nothrow);
        if (writeErr) break;
      }
    }
  }
}

// One lookup on a connection of its own; true when its answer came within a second.
asio::awaitable<bool> lookup(ip::tcp::endpoint at, std::uint16_t id) {
  ip::tcp::socket s(co_await asio::this_coro::executor);
  auto exchange = [&]() -> asio::awaitable<bool> {
    auto [ec] = co_await s.async_connect(at, base::use_nothrow);
    if (ec) co_return false;
    const Bytes q = framedQuery(id);
    auto [writeErr, w] = co_await asio::async_write(s, asio::buffer(q), base::use_nothrow);
    if (writeErr) co_return false;
    std::array<std::uint8_t, 2> length{};
    auto [readErr, n] = co_await asio::async_read(s, asio::buffer(length), base::use_nothrow);
    if (readErr) co_return false;
    Bytes reply(length[0] << 8 | length[1]);
    auto [bodyErr, m] = co_await asio::async_read(s, asio::buffer(reply), base::use_nothrow);
    co_return !bodyErr && reply.size() > 12 && reply[0] == (id >> 8) && reply[1] == (id & 0xFF) &&
        (reply[3] & 0xF) == 0;
  };
  asio::steady_timer limit(s.get_executor(), 1s);
  auto op = exchange();
  auto first = std::move(op) || limit.async_wait(base::use_nothrow);
  auto r = co_await std::move(first);
  co_return r.index() == 0 && std::get<0>(r);
}

struct Outcome {
  int answered = 0;
  Clock::duration took{};
  int holderConnects = 0;
};

Outcome run(Hold how, int holders, int lookups, Clock::duration every) {
  base::Runtime serverRt(2);
  auto laptop =
      lan::View::create("mesh.example", "family", {{"laptop", "K1", ip::make_address("10.0.0.5")}},
                        {"node", "K0", ip::make_address("10.0.0.1")});
  std::shared_ptr<const lan::View> view = std::move(*laptop);
  auto server =
      lan::listen(serverRt.executor(), {ip::make_address("127.0.0.1"), 0}, [view] { return view; });
  if (!server.ok()) {
    std::fprintf(stderr, "listen: %s\n", server.error().text().c_str());
    std::exit(1);
  }

  // The holders and the lookups each have a thread, as separate clients would.
  asio::io_context holdIo, lookupIo;
  Holders h;
  h.how = how;
  h.at = {ip::make_address_v4("127.0.0.1"), (*server)->port()};
  if (how != Hold::None) {
    for (int i = 0; i < holders; ++i) {
      auto& s = h.sockets.emplace_back(holdIo);
      asio::co_spawn(holdIo, hold(h, s), asio::detached);
    }
  }
  std::thread holding([&] { holdIo.run(); });
  Outcome out;
  auto measure = [&]() -> asio::awaitable<void> {
    co_await pause(300ms);  // the holders take their places
    const auto start = Clock::now();
    for (int i = 0; i < lookups; ++i) {
      const auto next = Clock::now() + every;
      auto one = lookup(h.at, static_cast<std::uint16_t>(i + 1));
      if (co_await std::move(one)) ++out.answered;
      co_await pause(next - Clock::now());
    }
    out.took = Clock::now() - start;
  };
  asio::co_spawn(lookupIo, measure(), asio::detached);
  lookupIo.run();
  asio::post(holdIo, [&h] {
    h.stopping = true;
    for (auto& s : h.sockets) {
      boost::system::error_code ignored;
      s.close(ignored);
    }
  });
  holding.join();
  out.holderConnects = h.connects;

  std::atomic<bool> closed{false};
  asio::co_spawn(
      serverRt.executor(),
      [&]() -> asio::awaitable<void> {
        co_await (*server)->close();
        closed = true;
      },
      asio::detached);
  while (!closed) std::this_thread::sleep_for(1ms);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::atoi(argv[1]) : 120;
  const int holders = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(lan::kMaxTCPConns);
  const std::chrono::milliseconds every(argc > 3 ? std::atoi(argv[3]) : 50);
  std::printf("%-14s %8s %12s %10s %16s\n", "holders", "count", "answered", "seconds",
              "holder connects");
  for (Hold how : {Hold::None, Hold::Idle, Hold::Trickle, Hold::Stall}) {
    const Outcome o = run(how, holders, lookups, every);
    std::printf("%-14s %8d %8d/%-3d %10.2f %16d\n", nameOf(how), how == Hold::None ? 0 : holders,
                o.answered, lookups, std::chrono::duration<double>(o.took).count(),
                o.holderConnects);
  }
}
