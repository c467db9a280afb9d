#include "engine/port_mapper.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/crypto.h"
#include "system/interface.h"

namespace engine {

namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

void trace(const std::string& line) { sys::note("port mapping: " + line); }

// The longest the task sleeps without a look at its state machine.
constexpr auto kLongestSleep = std::chrono::hours(1);

}  // namespace

struct PortMapper::Run {
  Run(Addr s, std::uint16_t p, PortMapping m)
      : server(std::move(s)), port(p), mapping(std::move(m)) {}
  const Addr server;
  const std::uint16_t port;
  std::mutex mu;  // guards the fields below
  PortMapping mapping;
  bool ended = false;
  std::optional<Addr> told;  // what onMapped last heard from this run
  base::Event stopped;
};

std::shared_ptr<PortMapper> PortMapper::create(asio::any_io_executor ex, MappedFn onMapped) {
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(ex), std::move(onMapped)));
}

void PortMapper::map(Addr server, std::uint16_t port, bool afresh) {
  std::shared_ptr<Run> old;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (run_ && run_->server == server && run_->port == port && !afresh) return;
    old = std::exchange(run_, nullptr);
  }
  if (old) end(old);
  ip::udp::socket socket(ex_);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (!ec) socket.connect(server, ec);
  ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    trace("no socket towards " + server.address().to_string() + ": " + ec.message());
    return;
  }
  PcpNonce nonce;
  randomFill(nonce);
  auto run = std::make_shared<Run>(server, port,
                                   PortMapping(server, local.address().to_v4(), port, nonce,
                                               std::chrono::steady_clock::now(), trace));
  {
    std::lock_guard lock(mu_);
    if (stopped_ || run_) return;  // stopped, or another map() won meanwhile
    run_ = run;
  }
  asio::co_spawn(ex_, serve(run, std::move(socket)), asio::detached);
}

std::optional<Addr> PortMapper::mapped() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (!run) return std::nullopt;
  std::lock_guard lock(run->mu);
  return run->mapping.mapped(std::chrono::steady_clock::now());
}

void PortMapper::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    run = std::exchange(run_, nullptr);
  }
  if (run) end(run);
}

void PortMapper::end(const std::shared_ptr<Run>& run) {
  std::optional<std::vector<std::uint8_t>> deletion;
  std::optional<Addr> mapped;
  {
    std::lock_guard lock(run->mu);
    run->ended = true;
    deletion = run->mapping.deletion();
    mapped = run->mapping.mapped(std::chrono::steady_clock::now());
  }
  run->stopped.raise();
  if (!deletion) return;
  // From a socket of its own: the task's may be in use on another thread.
  // The router tells requests apart by the source address, not the port.
  ip::udp::socket socket(ex_);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (!ec) socket.send_to(asio::buffer(*deletion), run->server, 0, ec);
  trace("deleting the mapping" +
        (mapped ? " " + mapped->address().to_string() + ":" + std::to_string(mapped->port())
                : std::string()) +
        (ec ? ": " + ec.message() : std::string()));
}

asio::awaitable<void> PortMapper::serve(std::shared_ptr<Run> run, ip::udp::socket socket) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kPcpMaxSize + 1);  // one more: an oversized answer shows
  asio::steady_timer timer(ex_);
  for (;;) {
    std::vector<std::vector<std::uint8_t>> sends;
    Mono now = std::chrono::steady_clock::now();
    Mono next;
    {
      std::lock_guard lock(run->mu);
      if (run->ended) co_return;
      sends = run->mapping.due(now);
    }
    bool refused = false;
    for (const auto& request : sends) {
      boost::system::error_code ec;
      socket.send(asio::buffer(request), 0, ec);
      refused = refused || ec == asio::error::connection_refused;
    }
    std::optional<Addr> tell;
    bool changed;
    {
      std::lock_guard lock(run->mu);
      if (refused) run->mapping.unreachable(now);
      next = std::min(run->mapping.next(), now + kLongestSleep);
      tell = run->mapping.mapped(now);
      changed = tell != run->told && !run->ended;
      run->told = tell;
    }
    if (changed && onMapped_) onMapped_(tell);

    timer.expires_at(next);
    auto receive = socket.async_receive(asio::buffer(buffer), base::use_nothrow);
    auto wake = std::move(receive) || timer.async_wait(base::use_nothrow) || run->stopped.wait();
    auto woke = co_await std::move(wake);
    if (woke.index() == 2) co_return;
    if (woke.index() != 0) continue;
    auto [ec, n] = std::get<0>(woke);
    now = std::chrono::steady_clock::now();
    std::lock_guard lock(run->mu);
    if (ec == asio::error::connection_refused) {
      run->mapping.unreachable(now);
    } else if (!ec) {
      run->mapping.answer(ByteView(buffer.data(), n), run->server, now);
    } else if (ec == asio::error::operation_aborted || !socket.is_open()) {
      co_return;
    }
  }
}

}  // namespace engine
