// The engine facade: making the parts and wiring them (on the user-space
// stack, or on the system interface behind the filter), configuration under
// setMu_, datagrams and streams, and the two-step end (stop, then close).
#include "engine/engine.h"

#include <boost/asio/strand.hpp>
#include <thread>

#include "base/host_port.h"
#include "base/quote.h"
#include "engine/device_config.h"
#include "engine/filter_tun.h"
#include "engine/tcp_module.h"
#include "engine/ws_relay_link.h"
#include "wg/logger.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;

// Built once, on first use. set() returns a copy of it from each of its stopped checks.
const base::Error& stoppedError() {
  static const base::Error e("set: engine stopped");
  return e;
}

// The answer of calls that need the user-space stack or its TCP module, which are both null when
// the engine runs on a system interface.
base::Error noNetstackError() { return base::Error("brisel: netstack is not used in system mode"); }

// The datagram task of listenUDP: one buffer for the socket's whole life.
asio::awaitable<void> receiveDatagrams(netstack::UdpSocket socket, Engine::DatagramFn handler) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    auto next = socket.receiveFrom(buffer);
    auto got = co_await std::move(next);
    if (!got) co_return;
    // The span points into the shared buffer, which the next datagram overwrites. The handler must
    // copy whatever it wants to keep after it returns.
    handler(got->from.address, got->from.port,
            std::span<const std::uint8_t>(buffer.data(), got->size));
  }
}

// The module's tasks refer to the stack: it goes only after their end.
asio::awaitable<void> shutDownModule(std::shared_ptr<TcpModule> module,
                                     std::shared_ptr<netstack::Stack> stack) {
  auto shutdown = module->shutdown();
  co_await std::move(shutdown);
  module.reset();
  stack.reset();
}

}  // namespace

base::Result<std::shared_ptr<Engine>> Engine::create(base::Context ctx, asio::any_io_executor ex,
                                                     Options options) {
  const int mtu = options.mtu ? options.mtu : kDefaultMtu;
  std::shared_ptr<wg::Tun> sysTun;
  if (options.sys) {
    // On failure the interface has closed itself.
    if (base::Error e = options.sys->open(ctx, options.address, mtu, options.network)) return e;
    sysTun = options.sys->tun();
    if (!sysTun) {
      options.sys->close();  // handed over: ours to close on every way out
      return base::Error("brisel: system interface " + base::quote(options.sys->name()) +
                         " has no tunnel device");
    }
  }

  auto relay = std::make_shared<WsRelayLink>(ex);
  auto bind = PathBind::create(ex, relay, options.paths, options.network);
  bind->setTrace([](const std::string& line) { sys::note(line); });
  std::shared_ptr<Engine> e(new Engine(ex, bind));
  if (options.paths) {
    auto watch = NetWatch::create(ex, [weak = std::weak_ptr<PathBind>(bind)] {
      if (auto b = weak.lock()) b->networkChanged();
    });
    if (watch) {
      e->watch_ = std::move(*watch);
    } else {
      sys::note("network: no change watch: " + watch.error().text());
    }
  }
  if (options.sys) {
    e->sys_ = std::move(options.sys);
    e->iface_ = FilterTun::create(std::move(sysTun));  // incoming off, no ports
    e->makeDevice(e->iface_);
    return e;
  }

  auto stack = netstack::Stack::create(options.address, mtu);
  if (!stack) return stack.error();
  e->stack_ = std::make_shared<netstack::Stack>(std::move(*stack));
  e->makeDevice(e->stack_->tun());
  e->module_ = TcpModule::create(ex, *e->stack_, options.address, options.tcp);
  return e;
}

Engine::Engine(asio::any_io_executor ex, std::shared_ptr<PathBind> bind)
    : ex_(std::move(ex)), bind_(std::move(bind)) {}

void Engine::makeDevice(std::shared_ptr<wg::Tun> tun) {
  device_ = wg::Device::create(ex_, std::move(tun), bind_, wg::stderrLogger("brisel"));
  // A peer's endpoint is only ever the configured one.
  device_->setRoaming(false);
  // The callback is kept by the bind, and the device was given that bind. A strong pointer here
  // could make the two keep each other alive.
  std::weak_ptr<wg::Device> device = device_;
  bind_->setInitiate([ex = ex_, device](const Key& key) {
    // Posting makes the handshake start from the executor and not inside the bind's own call.
    asio::post(ex, [device, key] {
      // A peer that has gone meanwhile is not an error worth reporting.
      if (auto d = device.lock()) (void)d->sendHandshake(key);
    });
  });
}

// Also runs for an engine that create() gave up because the stack failed, when device_ is still
// null. After a finished close(), or without a module, nothing more is to be done. Otherwise a
// destructor cannot wait, so a detached task takes its own references to the module and the stack
// and ends them in order.
Engine::~Engine() {
  bind_->stop();
  if (sys_) sys_->close();
  if (device_) device_->close();
  if (closed_.raised() || !module_) return;
  asio::co_spawn(ex_, shutDownModule(module_, stack_), asio::detached);
}

base::Error Engine::set(std::string_view text) {
  // Held from reading the device's text to handing over the keys. A second set() in between would
  // make the rewrite start from a stale peer set.
  std::lock_guard lock(setMu_);
  // stop() does not take the lock, so the bind can stop at any point of this method. The check is
  // therefore repeated after the slower steps, and a stop met on the way is reported as such.
  if (bind_->isStopped()) return stoppedError();
  auto current = device_->ipcGet();
  if (!current) return base::Error::wrap("get: ", current.error());
  auto rewritten = reconcileUAPI(*current, text);
  if (!rewritten) return base::Error::wrap("set: ", rewritten.error());
  if (auto err = device_->ipcSet(*rewritten)) return base::Error::wrap("set: ", err);
  // The new configuration is already on the device here; an error from now on does not undo it.
  if (bind_->isStopped()) return stoppedError();
  // The first call opens the bind.
  if (auto err = device_->up()) return base::Error::wrap("up: ", err);
  if (bind_->isStopped()) return stoppedError();
  // The keys are read back from the device because the text may name only some of them. With peers
  // A and B on the device, a text that just adds C must still give the bind all three.
  auto applied = device_->ipcGet();
  if (!applied) return base::Error::wrap("get: ", applied.error());
  DeviceKeys keys = deviceKeys(*applied);
  bind_->setKeys(keys.privateKey, keys.peers);
  if (bind_->isStopped()) return stoppedError();
  return {};
}

// Does not take setMu_, so during a set() it may show the device before or after the change.
base::Result<std::string> Engine::get() { return device_->ipcGet(); }

asio::awaitable<base::Error> Engine::relay(base::Context ctx, std::string url, std::string stun,
                                           std::string hello, Wall expiry) {
  // Keeps the engine alive while the coroutine is suspended. An awaitable runs none of its body
  // until it is awaited, so the caller must hold the engine until then. The other coroutines below
  // do the same.
  auto self = shared_from_this();
  // Set before connecting, so the deadline already holds during the attempt and stays in place if
  // that fails.
  bind_->setDeadline(expiry);
  auto op = bind_->connect(std::move(ctx), std::move(url), std::move(stun), std::move(hello));
  co_return co_await std::move(op);
}

void Engine::onRelayLost(std::function<void(std::string reason)> fn) {
  bind_->relay().setOnLost(std::move(fn));
}

std::string Engine::relayStats() const { return bind_->stats(); }

std::map<Key, std::string> Engine::peerPaths() { return bind_->peerPaths(); }

base::Error Engine::setFilter(const Filter& filter) {
  // iface_ is set only in system mode.
  if (!iface_) return base::Error("brisel: only the system interface has a filter");
  iface_->set(filter.incoming, filter.tcp);
  return {};
}

asio::awaitable<base::Result<std::uint16_t>> Engine::expose(std::uint16_t port,
                                                            std::string target) {
  auto self = shared_from_this();
  if (!module_) co_return noNetstackError();
  auto op = module_->expose(port, std::move(target));
  co_return co_await std::move(op);
}

asio::awaitable<void> Engine::unexpose(std::uint16_t port) {
  auto self = shared_from_this();
  if (!module_) co_return;
  auto op = module_->unexpose(port);
  co_await std::move(op);
}

asio::awaitable<base::Result<std::uint16_t>> Engine::connect(std::uint16_t localPort,
                                                             ip::address_v4 peer,
                                                             std::uint16_t peerPort) {
  auto self = shared_from_this();
  if (!module_) co_return noNetstackError();
  auto op = module_->connect(localPort, peer, peerPort);
  co_return co_await std::move(op);
}

asio::awaitable<base::Result<Stream>> Engine::dial(base::Context ctx, ip::tcp::endpoint to) {
  auto self = shared_from_this();
  ip::address target = to.address();
  if (target.is_v6() && target.to_v6().is_v4_mapped()) {
    target = ip::make_address_v4(ip::v4_mapped, target.to_v6());
  }
  if (!target.is_v4()) {
    co_return base::Error("brisel: address " +
                          base::quote(base::ipPortText(to.address(), to.port())) +
                          (stack_ ? ": the user-space stack has no IPv6" : ": not IPv4"));
  }
  if (!stack_) {
    // The system interface routes the subnet.
    ip::tcp::socket socket(asio::make_strand(ex_));
    auto connecting = socket.async_connect(ip::tcp::endpoint(target, to.port()), base::use_nothrow);
    auto waiting = ctx.run(std::move(connecting));
    auto connected = co_await std::move(waiting);
    if (!connected) co_return connected.error();
    if (auto [ec] = *connected; ec) co_return base::Error::fromCode(ec);
    co_return Stream(std::move(socket));
  }
  auto dial = stack_->dial(ctx, netstack::Endpoint{target.to_v4(), to.port()});
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn.error();
  co_return Stream(std::move(*conn));
}

// Returns as soon as the port is open; receiving goes on in a detached task. That task holds the
// socket and the handler but no reference to the engine, so whatever the handler captures must
// stay valid by itself.
asio::awaitable<base::Error> Engine::listenUDP(std::uint16_t port, DatagramFn handler) {
  auto self = shared_from_this();
  if (!stack_) co_return noNetstackError();
  auto open = stack_->openUdp(port);
  auto socket = co_await std::move(open);
  if (!socket) co_return socket.error();
  // The task owns the socket and ends, silently, at its first read error.
  asio::co_spawn(ex_, receiveDatagrams(std::move(*socket), std::move(handler)), asio::detached);
  co_return base::Error();
}

// Opens a socket for this one datagram and closes it whether or not the send worked, as the error
// is only returned afterwards. `bytes` is a view, so the caller must keep the data until the
// coroutine has finished.
asio::awaitable<base::Error> Engine::sendUDP(ip::address_v4 to, std::uint16_t port,
                                             std::span<const std::uint8_t> bytes) {
  auto self = shared_from_this();
  if (!stack_) co_return noNetstackError();
  auto open = stack_->openUdp(0);
  auto socket = co_await std::move(open);
  if (!socket) co_return socket.error();
  auto write = socket->sendTo(netstack::Endpoint{to, port}, bytes);
  base::Error err = co_await std::move(write);
  socket->close();
  co_return err;
}

std::string Engine::interfaceName() const { return sys_ ? sys_->name() : std::string(); }

base::Event Engine::done() const { return device_->done(); }

// create() sets exactly one of stack_ and iface_, so without a stack the interface is there.
int Engine::mtu() const { return stack_ ? stack_->mtu() : iface_->mtu(); }

asio::awaitable<void> Engine::stop() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(watchMu_);
    watch_.reset();
  }
  bind_->stop();
  if (module_) {
    auto op = module_->stop();
    co_await std::move(op);
  }
  if (sys_) {
    // A Wintun adapter's close waits for its turn in the process's adapter
    // line, for seconds: never on an executor thread. Once stop() has
    // returned, the caller may end the runtime, so the thread must be done
    // with the interface and the runtime by then: it is joined once it has
    // woken this task, when all it has left is the end of that wake-up.
    // Should the runtime end first, the task never resumes and the thread is
    // left to end by itself.
    struct Closer {
      std::thread thread;
      ~Closer() {
        if (thread.joinable()) thread.detach();
      }
    };
    base::Event closed;
    Closer closer{std::thread([sys = sys_, closed] {
      sys->close();
      closed.raise();
    })};
    auto waiting = closed.wait();
    co_await std::move(waiting);
    closer.thread.join();
  }
}

asio::awaitable<void> Engine::close() {
  auto self = shared_from_this();
  auto stopping = stop();
  co_await std::move(stopping);
  // The first caller gets false and does the teardown. A second caller, even one that arrives
  // halfway through, gets true and waits for closed_, so each return means that the engine is
  // fully closed.
  if (closing_.exchange(true)) {
    auto finished = closed_.wait();
    co_await std::move(finished);
    co_return;
  }
  // Waits out a set() in progress; any later one fails at its first stopped
  // check, so nothing below overlaps a configuration. set() never waits on
  // anything of the executor, so taking the lock here only blocks briefly.
  { std::lock_guard lock(setMu_); }
  // The module's tasks end first, while the bind and the device below them still exist.
  if (module_) {
    auto shutdown = module_->shutdown();
    co_await std::move(shutdown);
  }
  bind_->shutdown();
  device_->close();
  // Raised last: it releases the waiting callers and tells the destructor that the module needs no
  // further shutdown.
  closed_.raise();
}

}  // namespace engine
