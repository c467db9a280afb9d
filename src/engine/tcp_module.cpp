#include "engine/tcp_module.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/host_port.h"
#include "base/quote.h"
#include "engine/splice.h"

namespace engine {

namespace {

using base::Context;
using base::Error;
using base::Result;
using boost::asio::ip::tcp;

const char kDisabled[] = "module disabled: run brisel with -tcp";
const char kNoPort[] = "listener without a TCP port";
// Listeners opened after shutdown() would never be served.
const char kShutDown[] = "module shut down";

// The operating system's TCP connection to `host`:`port` (names resolved by
// the system), on the calling coroutine's strand.
asio::awaitable<Result<std::shared_ptr<Stream>>> dialTarget(Context ctx, std::string host,
                                                            std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolving = ctx.run(resolver.async_resolve(host, port, base::use_nothrow));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error();
  auto [resolveError, endpoints] = std::move(*resolved);
  if (resolveError) co_return Error::fromCode(resolveError);

  tcp::socket socket(ex);
  auto connecting = ctx.run(asio::async_connect(socket, endpoints, base::use_nothrow));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connected.error();
  if (auto [connectError, at] = *connected; connectError) co_return Error::fromCode(connectError);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_shared<Stream>(std::move(socket));
}

// A connection over the user-space stack, on the calling coroutine's strand.
asio::awaitable<Result<std::shared_ptr<Stream>>> dialPeer(Context ctx, netstack::Stack* stack,
                                                          netstack::Endpoint remote) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = stack->dial(ctx, remote);
  auto stream = co_await std::move(dialing);
  if (!stream) co_return stream.error();
  co_return std::make_shared<Stream>(std::move(*stream), ex);
}

}  // namespace

// ---- listeners ----

class TcpModule::Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~Listener() = default;

  // Where accept() runs.
  const asio::any_io_executor& strand() const { return strand_; }
  // The next connection, its operations to run on `connStrand`.
  virtual asio::awaitable<Result<std::shared_ptr<Stream>>> accept(
      asio::any_io_executor connStrand) = 0;
  // From any thread; a waiting accept() fails.
  void close() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeHere(); });
  }

 protected:
  virtual void closeHere() = 0;

 private:
  asio::any_io_executor strand_;
};

namespace {

class StackListener final : public TcpModule::Listener {
 public:
  StackListener(asio::any_io_executor strand, netstack::TcpListener listener)
      : Listener(std::move(strand)), listener_(std::move(listener)) {}

  asio::awaitable<Result<std::shared_ptr<Stream>>> accept(
      asio::any_io_executor connStrand) override {
    auto accepting = listener_.accept();
    auto stream = co_await std::move(accepting);
    if (!stream) co_return stream.error();
    co_return std::make_shared<Stream>(std::move(*stream), std::move(connStrand));
  }

 private:
  void closeHere() override { listener_.close(); }

  netstack::TcpListener listener_;
};

class OsListener final : public TcpModule::Listener {
 public:
  explicit OsListener(tcp::acceptor acceptor)
      : Listener(acceptor.get_executor()), acceptor_(std::move(acceptor)) {}

  asio::awaitable<Result<std::shared_ptr<Stream>>> accept(
      asio::any_io_executor connStrand) override {
    auto accepting = acceptor_.async_accept(connStrand, base::use_nothrow);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) co_return Error::fromCode(ec);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::make_shared<Stream>(std::move(socket));
  }

 private:
  void closeHere() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  tcp::acceptor acceptor_;
};

// A listener on 127.0.0.1:`port` with its executor `strand`.
Result<tcp::acceptor> listenLoopback(asio::any_io_executor strand, std::uint16_t port) {
  const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
#ifndef _WIN32
  // Lets a port in TIME_WAIT be bound again; on Windows the option would let
  // a second listener take a bound port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    return Error::wrap("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", Error::fromCode(ec));
  }
  return acceptor;
}

}  // namespace

// ---- module ----

std::shared_ptr<TcpModule> TcpModule::create(asio::any_io_executor ex, netstack::Stack& stack,
                                             boost::asio::ip::address_v4, bool enabled) {
  return std::shared_ptr<TcpModule>(new TcpModule(std::move(ex), stack, enabled));
}

TcpModule::TcpModule(asio::any_io_executor ex, netstack::Stack& stack, bool enabled)
    : ex_(std::move(ex)),
      stack_(stack),
      enabled_(enabled),
      ctx_(Context::withCancel(Context::background())) {}

TcpModule::~TcpModule() = default;

asio::awaitable<Result<std::uint16_t>> TcpModule::expose(std::uint16_t port, std::string target) {
  if (!enabled_) co_return Error(kDisabled);
  auto split = base::splitHostPort(target);
  if (!split) co_return Error("target " + base::quote(target) + ": not host:port");
  DialFn dial = [hp = std::move(*split)](Context ctx) {
    return dialTarget(std::move(ctx), hp.host, hp.port);
  };

  bool closed = false, reopened = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (auto it = exposed_.find(port); !closed && it != exposed_.end() && !it->second->open) {
      it->second->open = std::make_shared<Pass>(std::move(dial), Context::withCancel(ctx_));
      reopened = true;
    }
  }
  if (closed) co_return Error(kShutDown);
  if (reopened) co_return port;

  auto listening = stack_.listen(port);
  auto listener = co_await std::move(listening);
  if (!listener) co_return listener.error();
  const std::uint16_t bound = listener->localEndpoint().port;
  auto served = std::make_shared<StackListener>(asio::make_strand(ex_), std::move(*listener));
  if (bound == 0) {
    served->close();
    co_return Error(kNoPort);
  }
  if (!serveOn(std::move(served), bound, std::move(dial))) co_return Error(kShutDown);
  co_return bound;
}

asio::awaitable<void> TcpModule::unexpose(std::uint16_t port) {
  std::shared_ptr<Pass> pass;
  {
    std::lock_guard lock(mu_);
    if (auto it = exposed_.find(port); it != exposed_.end()) pass = std::move(it->second->open);
  }
  if (!pass) co_return;
  pass->ctx.cancel();
  auto dials = pass->dials.wait();
  co_await std::move(dials);
}

asio::awaitable<Result<std::uint16_t>> TcpModule::connect(std::uint16_t localPort,
                                                          boost::asio::ip::address_v4 peer,
                                                          std::uint16_t peerPort) {
  if (!enabled_) co_return Error(kDisabled);
  auto acceptor = listenLoopback(asio::make_strand(ex_), localPort);
  if (!acceptor) co_return acceptor.error();
  boost::system::error_code ec;
  const std::uint16_t bound = acceptor->local_endpoint(ec).port();
  auto served = std::make_shared<OsListener>(std::move(*acceptor));
  if (ec || bound == 0) {
    served->close();
    co_return Error(kNoPort);
  }
  DialFn dial = [stack = &stack_, remote = netstack::Endpoint{peer, peerPort}](Context ctx) {
    return dialPeer(std::move(ctx), stack, remote);
  };
  if (!serveOn(std::move(served), 0, std::move(dial))) co_return Error(kShutDown);
  co_return bound;
}

asio::awaitable<void> TcpModule::stop() {
  std::vector<std::uint16_t> ports;
  {
    std::lock_guard lock(mu_);
    for (const auto& [port, gate] : exposed_) ports.push_back(port);
  }
  for (auto port : ports) {
    auto closing = unexpose(port);
    co_await std::move(closing);
  }
}

asio::awaitable<void> TcpModule::shutdown() {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<Stream>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    listeners.swap(listeners_);
    conns.assign(conns_.begin(), conns_.end());
  }
  ctx_.cancel();
  for (auto& l : listeners) l->close();
  for (auto& c : conns) closeOnStrand(c);
  auto everything = tasks_.wait();
  co_await std::move(everything);
}

bool TcpModule::serveOn(std::shared_ptr<Listener> listener, std::uint16_t port, DialFn dial) {
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      gate->open = std::make_shared<Pass>(std::move(dial), Context::withCancel(ctx_));
      if (port != 0) exposed_[port] = gate;
      listeners_.push_back(listener);
      tasks_.add();
    }
  }
  if (!gate->open) {
    listener->close();
    return false;
  }
  auto strand = listener->strand();
  asio::co_spawn(strand, serve(shared_from_this(), std::move(listener), std::move(gate)),
                 asio::detached);
  return true;
}

asio::awaitable<void> TcpModule::serve(std::shared_ptr<TcpModule> self,
                                       std::shared_ptr<Listener> listener,
                                       std::shared_ptr<Gate> gate) {
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(self->ex_);
    auto accepting = listener->accept(strand);
    auto conn = co_await std::move(accepting);
    if (!conn) break;
    auto pass = self->admit(*gate, *conn);
    if (!pass) {
      closeOnStrand(std::move(*conn));
      continue;
    }
    asio::co_spawn(strand, forward(self, std::move(pass), std::move(*conn)), asio::detached);
  }
  self->tasks_.done();
}

asio::awaitable<void> TcpModule::forward(std::shared_ptr<TcpModule> self,
                                         std::shared_ptr<Pass> pass, std::shared_ptr<Stream> in) {
  auto ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<Stream>> out;
  {
    auto ctx = Context::withTimeout(pass->ctx, ex, self->dialLimit_.load());
    auto dialing = pass->dial(ctx);
    out = co_await std::move(dialing);
    ctx.cancel();
  }
  pass->dials.done();
  pass.reset();
  if (!out) {
    closeOnStrand(in);
    self->disown(in);
    co_return;
  }
  auto conn = std::move(*out);
  if (!self->own(conn)) {
    closeOnStrand(conn);
    closeOnStrand(in);
    self->disown(in);
    co_return;
  }
  auto splicing = splice(in, conn);
  co_await std::move(splicing);
  self->disown(in);
  self->disown(conn);
}

std::shared_ptr<TcpModule::Pass> TcpModule::admit(const Gate& gate,
                                                  const std::shared_ptr<Stream>& conn) {
  std::lock_guard lock(mu_);
  if (closed_ || !gate.open) return nullptr;
  conns_.insert(conn);
  tasks_.add();
  gate.open->dials.add();
  return gate.open;
}

bool TcpModule::own(const std::shared_ptr<Stream>& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  conns_.insert(conn);
  tasks_.add();
  return true;
}

void TcpModule::disown(const std::shared_ptr<Stream>& conn) {
  bool owned;
  {
    std::lock_guard lock(mu_);
    owned = conns_.erase(conn) > 0;
  }
  if (owned) tasks_.done();
}

}  // namespace engine
