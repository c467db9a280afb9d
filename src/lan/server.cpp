#include "lan/server.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/event.h"
#include "base/host_port.h"
#include "base/quote.h"
#include "lan/listen_options.h"
#include "lan/responder.h"

namespace lan {

namespace ip = asio::ip;
using boost::system::error_code;

using Clock = std::chrono::steady_clock;

// Further tries when port 0 gives a port that TCP cannot bind.
constexpr int kPickRetries = 8;

namespace {

struct Conn {
  explicit Conn(ip::tcp::socket s) : socket(std::move(s)) {}
  ip::tcp::socket socket;  // used only on its own strand
  // Guarded by State::mu:
  Clock::time_point waitingSince = Clock::now();    // for its next message
  std::optional<Clock::time_point> answeringSince;  // from a whole query to its reply's end
};

void closeOnStrand(const std::shared_ptr<Conn>& c) {
  asio::post(c->socket.get_executor(), [c] {
    error_code ignored;
    c->socket.close(ignored);
  });
}

}  // namespace

struct Server::State {
  State(asio::any_io_executor e, ViewProc v, TCPLimits l)
      : ex(std::move(e)),
        view(std::move(v)),
        limits(l),
        udp(asio::make_strand(ex)),
        tcp(asio::make_strand(ex)),
        acceptPause(tcp.get_executor()) {}

  std::shared_ptr<const View> currentView() const { return view ? view() : nullptr; }

  asio::any_io_executor ex;
  ViewProc view;
  const TCPLimits limits;
  std::uint16_t port = 0;
  ip::udp::socket udp;             // used only on its strand
  ip::tcp::acceptor tcp;           // used only on its strand
  asio::steady_timer acceptPause;  // on the listener's strand; cancelled by shutDown
  std::atomic<std::uint64_t> acceptErrors{0};
  std::mutex mu;
  std::optional<std::set<std::shared_ptr<Conn>>> conns;  // guarded by mu; none after close
  std::size_t done = 0;                                  // serving tasks running; guarded by mu
  base::Event allEnded;
};

namespace {

using State = Server::State;

// The completion of a serving task, however it ends.
auto taskEnded(std::shared_ptr<State> s) {
  return [s = std::move(s)](std::exception_ptr) {
    std::unique_lock lock(s->mu);
    if (--s->done == 0) {
      lock.unlock();
      s->allEnded.raise();
    }
  };
}

void shutDown(const std::shared_ptr<State>& s) {
  asio::post(s->udp.get_executor(), [s] {
    error_code ignored;
    s->udp.close(ignored);
  });
  asio::post(s->tcp.get_executor(), [s] {
    error_code ignored;
    s->tcp.close(ignored);
    s->acceptPause.cancel();
  });
  std::lock_guard lock(s->mu);
  if (!s->conns) return;
  for (const auto& c : *s->conns) closeOnStrand(c);
  s->conns.reset();
}

asio::awaitable<void> serveUDP(std::shared_ptr<State> s) {
  std::vector<std::uint8_t> buf(kUDPBuffer);
  for (;;) {
    ip::udp::endpoint from;
    auto [ec, n] = co_await s->udp.async_receive_from(asio::buffer(buf), from, base::use_nothrow);
    if (!s->udp.is_open()) co_return;
    // Other errors (an ICMP report of an earlier reply, say) concern one datagram only.
    if (ec || n >= kUDPBuffer) continue;
    const auto view = s->currentView();
    const auto reply = answer({buf.data(), n}, view.get(), dns::kUDPLimit);
    if (!reply) continue;
    co_await s->udp.async_send_to(asio::buffer(*reply), from, base::use_nothrow);
  }
}

// The next length-prefixed message (a zero length gives an empty one), or
// none when the connection is over.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> readMessage(ip::tcp::socket& socket) {
  std::array<std::uint8_t, 2> length{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), base::use_nothrow);
  if (ec) co_return std::nullopt;
  std::vector<std::uint8_t> msg(static_cast<std::size_t>(length[0] << 8 | length[1]));
  if (!msg.empty()) {
    auto [readErr, m] = co_await asio::async_read(socket, asio::buffer(msg), base::use_nothrow);
    if (readErr) co_return std::nullopt;
  }
  co_return msg;
}

// The reply behind its 2-byte big-endian length.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& reply) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + reply.size());
  out.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(reply.size()));
  out.insert(out.end(), reply.begin(), reply.end());
  return out;
}

// Writes `bytes` in one write; false when that fails.
asio::awaitable<bool> writeAll(ip::tcp::socket& socket, std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), base::use_nothrow);
  co_return !ec;
}

// Marks the connection as answering; false when it has given its place to
// another or the server is closed.
bool startAnswering(State& s, const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(s.mu);
  if (!s.conns || !s.conns->contains(c)) return false;
  c->answeringSince = Clock::now();
  return true;
}

// Ends the answering; the connection has waited for its next message since `since`.
void awaitNext(State& s, Conn& c, Clock::time_point since) {
  std::lock_guard lock(s.mu);
  c.answeringSince.reset();
  c.waitingSince = since;
}

asio::awaitable<void> serveConn(std::shared_ptr<State> s, std::shared_ptr<Conn> c) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(c->socket.get_executor());
  // Only a reply restarts the limits: messages that get none (zero lengths,
  // responses, junk) do not keep a connection alive.
  auto since = c->waitingSince;  // written by this task only from here on
  for (;;) {
    deadline.expires_at(since + s->limits.idle);
    auto reading = readMessage(c->socket) || deadline.async_wait(base::use_nothrow);
    auto read = co_await std::move(reading);
    if (read.index() != 0 || !std::get<0>(read) || !startAnswering(*s, c)) break;
    const auto view = s->currentView();
    const auto reply = answer(*std::get<0>(read), view.get(), dns::kTCPLimit);
    if (reply) {
      deadline.expires_at(since + s->limits.exchange);
      auto writing = writeAll(c->socket, framed(*reply)) || deadline.async_wait(base::use_nothrow);
      auto written = co_await std::move(writing);
      if (written.index() != 0 || !std::get<0>(written)) break;
      since = Clock::now();
    }
    awaitNext(*s, *c, since);
  }
  {
    std::lock_guard lock(s->mu);
    if (s->conns) s->conns->erase(c);
  }
  error_code ignored;
  c->socket.close(ignored);
}

// The open connection that has waited longest for its next message, or none
// when every one is answering. An answer that has taken the idle limit (a
// reply its client leaves unread) no longer counts as answering. Called
// under mu.
std::shared_ptr<Conn> longestWaiting(const State& s) {
  const auto now = Clock::now();
  std::shared_ptr<Conn> found;
  for (const auto& c : *s.conns) {
    const bool answering = c->answeringSince && now - *c->answeringSince < s.limits.idle;
    if (!answering && (!found || c->waitingSince < found->waitingSince)) found = c;
  }
  return found;
}

// Counts the connection in and keeps it in the set, in the place of the
// longest waiting one when all are taken; false when the server is closed or
// every connection is answering.
bool admit(State& s, const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(s.mu);
  if (!s.conns) return false;
  if (s.conns->size() >= s.limits.conns) {
    auto gone = longestWaiting(s);
    if (!gone) return false;
    s.conns->erase(gone);
    closeOnStrand(gone);
  }
  s.conns->insert(c);
  ++s.done;
  return true;
}

asio::awaitable<void> acceptTCP(std::shared_ptr<State> s) {
  for (;;) {
    const asio::any_io_executor strand = asio::make_strand(s->ex);
    auto [ec, socket] = co_await s->tcp.async_accept(strand, base::use_nothrow);
    if (!s->tcp.is_open()) co_return;
    if (ec) {
      // An accept error that lasts (out of descriptors, say) would otherwise
      // fail again at once, round after round, and take a whole core.
      s->acceptErrors.fetch_add(1, std::memory_order_relaxed);
      s->acceptPause.expires_after(kAcceptErrorPause);
      co_await s->acceptPause.async_wait(base::use_nothrow);
      if (!s->tcp.is_open()) co_return;
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(socket));
    if (!admit(*s, c)) {
      error_code ignored;
      c->socket.close(ignored);
      continue;
    }
    asio::co_spawn(strand, serveConn(s, c), taskEnded(s));
  }
}

base::Error socketError(std::string_view what, const ip::udp::endpoint& at, error_code ec) {
  return base::Error::wrap(
      std::string(what) + " " + base::ipPortText(at.address(), at.port()) + ": ",
      base::Error::fromCode(ec));
}

// Binds the UDP socket, then the listener on the UDP socket's actual address
// and port. Gives the failed step's error; the sockets are closed then.
base::Error bindBoth(State& s, const ip::udp::endpoint& endpoint) {
  error_code ec;
  s.udp.open(ip::udp::v4(), ec);
  if (!ec) s.udp.bind(endpoint, ec);
  const auto local = ec ? ip::udp::endpoint() : s.udp.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    s.udp.close(ignored);
    return socketError("listen udp4", endpoint, ec);
  }
  s.tcp.open(ip::tcp::v4(), ec);
  if (!ec) allowRebind(s.tcp, ec);
  if (!ec) s.tcp.bind({local.address(), local.port()}, ec);
  if (!ec) s.tcp.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.udp.close(ignored);
    s.tcp.close(ignored);
    return socketError("listen tcp4", endpoint, ec);
  }
  s.port = local.port();
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Server>> listen(asio::any_io_executor ex, ip::udp::endpoint at,
                                             ViewProc view, TCPLimits limits) {
  if (!at.address().is_v4()) {
    return base::Error("lan: listen address " +
                       base::quote(base::ipPortText(at.address(), at.port())) + " is not IPv4");
  }
  auto s = std::make_shared<State>(std::move(ex), std::move(view), limits);
  base::Error err = bindBoth(*s, at);
  // A port the system picks is free for UDP only; TCP may have it taken.
  for (int retry = 0; err && at.port() == 0 && retry < kPickRetries; ++retry) {
    err = bindBoth(*s, at);
  }
  if (err) return err;
  s->conns.emplace();
  s->done = 2;
  asio::co_spawn(s->udp.get_executor(), serveUDP(s), taskEnded(s));
  asio::co_spawn(s->tcp.get_executor(), acceptTCP(s), taskEnded(s));
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() { shutDown(state_); }

std::uint16_t Server::port() const { return state_->port; }

std::uint64_t Server::acceptErrors() const {
  return state_->acceptErrors.load(std::memory_order_relaxed);
}

asio::awaitable<void> Server::close() {
  shutDown(state_);
  co_await state_->allEnded.wait();
}

}  // namespace lan
