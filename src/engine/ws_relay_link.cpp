#include "engine/ws_relay_link.h"

#include "base/base64.h"
#include "base/json.h"

namespace engine {

using base::Context;
using base::Error;

namespace {

// The "v" member of a JSON text, or "" when it has none or does not parse.
std::string versionOf(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return "";
  return base::json::text(v->field("v")).value_or("");
}

const base::json::Value* present(const base::json::Value& v, std::string_view name) {
  const base::json::Value* m = v.field(name);
  return m && !m->isNull() ? m : nullptr;
}

}  // namespace

asio::awaitable<base::Result<WsRelayLink::Dialed>> WsRelayLink::dialRelay(Context parent,
                                                                          std::string url,
                                                                          std::string hello,
                                                                          std::string version) {
  Context ctx = Context::withTimeout(parent, ex_, kRelayDialLimit);
  auto dial = base::dialWebSocket(ctx, std::move(url), kMaxRelayMessage, trust_);
  auto socket = co_await std::move(dial);
  if (!socket) co_return Error::wrap("brisel: relay connection: ", socket.error());
  std::shared_ptr<base::WebSocket> ws = *socket;
  auto write = ws->write(ctx, true, std::move(hello));
  const Error written = co_await std::move(write);
  if (written) {
    ws->close();
    co_return Error::wrap("brisel: hello relay: ", written);
  }
  auto read = ws->read(ctx);
  auto answer = co_await std::move(read);
  if (!answer) {
    ws->close();
    co_return Error::wrap("brisel: relay answer: ", answer.error());
  }
  if (!answer->text) {
    ws->close();
    co_return Error("brisel: relay answered with a binary frame");
  }
  auto parsed = base::json::parse(answer->data);
  const base::json::Value* admitted = parsed ? present(*parsed, "admitted") : nullptr;
  if (!parsed || version.empty() || base::json::text(parsed->field("v")) != version || !admitted ||
      present(*parsed, "error")) {
    ws->close();
    co_return Error("brisel: relay refused: " + answer->data);
  }
  Dialed d{ws, std::nullopt};
  if (auto token = base::json::text(admitted->field("token"))) {
    auto bytes = base::decodeBase64URL(*token);
    if (bytes && bytes->size() == kUdpTokenSize) {
      d.token.emplace();
      std::copy(bytes->begin(), bytes->end(), d.token->begin());
    }
  }
  co_return d;
}

asio::awaitable<void> WsRelayLink::takeTurn() {
  for (;;) {
    base::Event free;
    {
      std::lock_guard lock(mu_);
      if (!dialing_) {
        dialing_ = true;
        co_return;
      }
      free = turnFree_;
    }
    auto waiting = free.wait();
    co_await std::move(waiting);
  }
}

void WsRelayLink::passTurn() {
  base::Event free;
  {
    std::lock_guard lock(mu_);
    dialing_ = false;
    free = std::exchange(turnFree_, base::Event());
  }
  free.raise();
}

asio::awaitable<Error> WsRelayLink::connect(Context ctx, std::string url, std::optional<Addr> stun,
                                            std::string hello) {
  auto self = shared_from_this();
  auto turn = takeTurn();
  co_await std::move(turn);
  auto dial = connectInTurn(Dial{std::move(ctx), std::move(url), stun, std::move(hello)});
  Error err = co_await std::move(dial);
  passTurn();
  co_return err;
}

asio::awaitable<Error> WsRelayLink::connectInTurn(Dial args) {
  bool hadOld;
  {
    std::lock_guard lock(mu_);
    hadOld = socket_ != nullptr;
  }
  const std::string version = versionOf(args.hello);
  auto dial = dialRelay(args.ctx, args.url, args.hello, version);
  auto d = co_await std::move(dial);
  std::shared_ptr<base::WebSocket> old;
  std::function<void()> onConnected;
  {
    std::unique_lock lock(mu_);
    if (!d) {
      bool lost = hadOld && !socket_;
      auto onLost = onLost_;
      lock.unlock();
      if (lost && onLost) onLost("");
      co_return d.error();
    }
    if (stopped_) {
      lock.unlock();
      d->socket->close();
      co_return Error("brisel: relay link stopped");
    }
    old = std::exchange(socket_, d->socket);
    stun_ = args.stun;
    udp_.reset();
    if (d->token && args.stun) {
      udp_ = std::make_shared<RelayUDP>(*args.stun, std::chrono::steady_clock::now(), *d->token);
    }
    last_ = std::move(args);
    onConnected = onConnected_;
  }
  if (old) old->close();
  asio::co_spawn(ex_, reading(d->socket, version), asio::detached);
  asio::co_spawn(ex_, keepAlive(d->socket), asio::detached);
  if (onConnected) onConnected();
  co_return Error();
}

asio::awaitable<Error> WsRelayLink::redial() {
  auto self = shared_from_this();
  auto turn = takeTurn();
  co_await std::move(turn);
  std::optional<Dial> last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  if (!last) {
    passTurn();
    co_return Error("brisel: relay link never connected");
  }
  auto again = connectInTurn(std::move(*last));
  Error err = co_await std::move(again);
  if (err) {
    // The connection this was to replace may be dead without knowing it:
    // ended, it is reported lost, and the owner's own retry takes over.
    std::shared_ptr<base::WebSocket> current;
    {
      std::lock_guard lock(mu_);
      current = socket_;
    }
    if (current) current->close();
  }
  passTurn();
  co_return err;
}

asio::awaitable<void> WsRelayLink::reading(std::shared_ptr<base::WebSocket> socket,
                                           std::string version) {
  auto self = shared_from_this();
  std::string code;
  for (;;) {
    auto read = socket->read(Context::background());
    auto m = co_await std::move(read);
    if (!m) break;
    if (m->text) {
      auto v = base::json::parse(m->data);
      if (v && base::json::text(v->field("v")) == version) {
        const base::json::Value* err = present(*v, "error");
        code = err ? base::json::text(err->field("code")).value_or("") : "";
        continue;
      }
      code.clear();
      socket->close();
      continue;
    }
    if (m->data.size() <= kKeySize) continue;
    Key sender;
    std::copy_n(m->data.begin(), kKeySize, sender.begin());
    deliver(ByteView(reinterpret_cast<const std::uint8_t*>(m->data.data()) + kKeySize,
                     m->data.size() - kKeySize),
            sender);
  }
  bool current, expected;
  std::function<void(std::string)> onLost;
  {
    std::lock_guard lock(mu_);
    current = socket_ == socket;
    if (current) {
      socket_.reset();
      udp_.reset();
    }
    expected = dialing_ && code == kReplacedCode;
    onLost = onLost_;
  }
  socket->close();
  if (current && !expected && onLost) onLost(code);
}

asio::awaitable<void> WsRelayLink::keepAlive(std::weak_ptr<base::WebSocket> weak) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(kPingEvery);
    auto sleep = timer.async_wait(base::use_nothrow);
    co_await std::move(sleep);
    auto socket = weak.lock();
    if (!socket || socket->closed().raised()) co_return;
    auto ping = socket->ping(Context::withTimeout(Context::background(), ex, kPongWait));
    if (co_await std::move(ping)) {
      socket->close();
      co_return;
    }
  }
}

void WsRelayLink::deliver(ByteView payload, const Key& sender) {
  FrameFn fn;
  {
    std::lock_guard lock(mu_);
    fn = onFrame_;
  }
  if (fn) fn(payload, sender);
}

asio::awaitable<Error> WsRelayLink::send(ByteView payload, Wall deadline, Key to) {
  std::shared_ptr<base::WebSocket> socket;
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<RelayUDP> udp;
  {
    std::lock_guard lock(mu_);
    socket = socket_;
    sock = sock_;
    if (sock_ && udp_ && udp_->fits(std::chrono::steady_clock::now(), payload.size())) udp = udp_;
  }
  if (udp) {
    std::lock_guard lock(sendMu_);
    if (!ticketLive(deadline, std::chrono::system_clock::now())) co_return exchangeClosedError();
    auto m = udp->data(payload, to);
    if (!sock->sendTo(asio::buffer(m), udp->to())) co_return Error();
  }
  if (!socket) co_return Error("brisel: relay link not connected");
  if (kKeySize + payload.size() > kMaxRelayFrame) {
    co_return Error("brisel: packet of " + std::to_string(payload.size()) +
                    " bytes exceeds the relay frame");
  }
  std::string frame(to.begin(), to.end());
  frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto limit = std::chrono::steady_clock::now() + kRelayWriteLimit;
  if (deadline != Wall{}) {
    auto left = deadline - std::chrono::system_clock::now();
    if (left <= Wall::duration::zero()) co_return exchangeClosedError();
    limit =
        std::min(limit, std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  Context ctx = Context::withDeadline(Context::background(), ex_, limit);
  auto write = socket->write(ctx, false, std::move(frame));
  const Error written = co_await std::move(write);
  if (written) co_return Error::wrap("brisel: send to relay: ", written);
  co_return Error();
}

bool WsRelayLink::connected() {
  std::lock_guard lock(mu_);
  return socket_ != nullptr;
}

std::optional<Addr> WsRelayLink::stunAddr() {
  std::lock_guard lock(mu_);
  return stun_;
}

void WsRelayLink::setUDP(std::shared_ptr<UdpSocket> sock) {
  std::lock_guard lock(mu_);
  sock_ = std::move(sock);
}

void WsRelayLink::onUDP(ByteView d, const Addr& from, Mono now, bool live) {
  std::shared_ptr<UdpSocket> sock;
  std::optional<std::vector<std::uint8_t>> reply;
  Addr to;
  {
    std::lock_guard lock(mu_);
    if (!udp_ || !sock_ || from != udp_->to()) return;
    if (live) reply = udp_->call(d, now);
    sock = sock_;
    to = udp_->to();
  }
  if (reply) {
    (void)sock->sendTo(asio::buffer(*reply), to);
    return;
  }
  if (d.size() < kRelayDownMin || d.size() > kRelayUdpMaxMessage ||
      std::memcmp(d.data(), kRelayDataMagic, 4) != 0) {
    return;
  }
  Key sender;
  std::copy_n(d.begin() + 4, kKeySize, sender.begin());
  deliver(d.subspan(4 + kKeySize), sender);
}

void WsRelayLink::tick(Mono now, bool live) {
  std::shared_ptr<UdpSocket> sock;
  std::optional<std::vector<std::uint8_t>> request;
  Addr to;
  {
    std::lock_guard lock(mu_);
    if (!udp_ || !sock_ || !live) return;
    request = udp_->request(now, newNonce);
    sock = sock_;
    to = udp_->to();
  }
  if (request) {
    (void)sock->sendTo(asio::buffer(*request), to);
  }
}

void WsRelayLink::stop() {
  std::shared_ptr<base::WebSocket> old;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    old = std::exchange(socket_, nullptr);
    udp_.reset();
    sock_.reset();
  }
  if (old) old->close();
}

void WsRelayLink::shutdown() {
  std::shared_ptr<base::WebSocket> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(socket_, nullptr);
  }
  if (old) asio::co_spawn(ex_, old->closeNormal(), asio::detached);
}

void WsRelayLink::setOnLost(std::function<void(std::string)> fn) {
  std::lock_guard lock(mu_);
  onLost_ = std::move(fn);
}

void WsRelayLink::setOnFrame(FrameFn fn) {
  std::lock_guard lock(mu_);
  onFrame_ = std::move(fn);
}

void WsRelayLink::setOnConnected(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onConnected_ = std::move(fn);
}

}  // namespace engine
