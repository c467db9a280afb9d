// The WebSocket half of the relay: per connection a reading task (hello,
// then frames) and a writing task that drains the connection's queue, both
// on the connection's strand. The accept task runs on the server's strand,
// as does everything of the UDP half (relay_udp.cpp), so closing the sockets
// there never meets an operation in flight on another thread. `mu_` guards
// the tables; nothing is written to the network under it.
#include "relay_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/queue.h"
#include "engine/constants.h"
#include "engine/crypto.h"
#include "engine/path_message.h"
#include "relay_session.h"

namespace relay {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using base::use_nothrow;
using ip::tcp;
using ip::udp;

namespace {

constexpr auto kHelloLimit = std::chrono::seconds(15);
constexpr std::size_t kReadLimit = engine::kMaxRelayFrame;
constexpr std::size_t kLogLimit = 1000;            // the admin log keeps the latest entries
constexpr auto kLinger = std::chrono::seconds(2);  // after the last message, see the writer

std::string notice(std::string_view code) {
  base::json::Writer w;
  w.beginObject().key("v").string(engine::kRelayVersion);
  w.key("error").beginObject().key("code").string(code).endObject().endObject();
  return w.take();
}

}  // namespace

struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  struct Message {
    bool text;
    std::string data;
  };
  base::Queue<Message> out;  // the writer ends once it is closed and drained

  // Ends the connection at once (any thread).
  void abort() {
    out.close();
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws).socket().close(ec);
    });
  }
};

Server::Server(asio::any_io_executor ex, Options options)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      options_(std::move(options)),
      acceptor_(strand_),
      udp_(strand_) {}

Server::~Server() = default;

base::Result<std::shared_ptr<Server>> Server::create(asio::any_io_executor ex, tcp::endpoint ws,
                                                     udp::endpoint udpAt, Options options) {
  std::shared_ptr<Server> s(new Server(ex, std::move(options)));
  boost::system::error_code ec;
  s->acceptor_.open(ws.protocol(), ec);
  if (!ec) s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(ws, ec);
  if (!ec) s->acceptor_.listen(64, ec);
  if (!ec) s->udp_.open(udpAt.protocol(), ec);
  if (!ec) s->udp_.bind(udpAt, ec);
  if (!ec) s->wsAt_ = s->acceptor_.local_endpoint(ec);
  if (!ec) s->udpAt_ = s->udp_.local_endpoint(ec);
  if (ec) return base::Error::wrap("relay server: ", base::Error::fromCode(ec));
  asio::co_spawn(s->strand_, s->accept(), asio::detached);
  asio::co_spawn(s->strand_, s->readUDP(), asio::detached);
  return s;
}

std::string Server::url() const {
  return "ws://" + wsAt_.address().to_string() + ":" + std::to_string(wsAt_.port()) + "/";
}

std::string Server::stunAddress() const {
  return udpAt_.address().to_string() + ":" + std::to_string(udpAt_.port());
}

void Server::stop() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [k, s] : byKey_) all.push_back(s);
    byKey_.clear();
    byId_.clear();
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->udp_.close(ec);
  });
  for (auto& s : all) s->link->abort();
}

bool Server::connected(const Key& key) {
  std::lock_guard lock(mu_);
  return byKey_.count(key) > 0;
}

Counts Server::counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

void Server::drop(const Key& key) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) s = it->second;
    if (s) note(key, "dropped");
  }
  if (s) s->link->abort();
}

void Server::replace(const Key& key) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) s = it->second;
    if (s) note(key, "replaced");
  }
  if (s) endSession(s, engine::kReplacedCode);
}

void Server::refuse(int count, std::string code, std::optional<Key> key) {
  std::lock_guard lock(mu_);
  refusals_.push_back({count, std::move(code), key});
}

void Server::note(const Key& key, std::string what) {
  if (log_.size() >= kLogLimit) log_.erase(log_.begin());
  log_.push_back({std::chrono::steady_clock::now(), key, std::move(what)});
}

std::string Server::state() {
  std::lock_guard lock(mu_);
  base::json::Writer w;
  w.beginObject().key("connected").beginArray();
  for (const auto& [key, s] : byKey_) w.string(base::encodeBase64URL(key));
  w.endArray().key("log").beginArray();
  for (const auto& e : log_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - started_);
    w.beginObject().key("key").string(base::encodeBase64URL(e.key));
    w.key("ms").number(static_cast<std::int64_t>(ms.count())).key("what").string(e.what);
    w.endObject();
  }
  w.endArray().key("stun").number(counts_.stunAnswers).key("udp").number(counts_.udpFrames);
  w.key("ws").number(counts_.wsFrames).endObject();
  return w.take();
}

std::string Server::admin(const std::string& command) {
  auto fail = [](std::string_view text) {
    return base::json::Writer().beginObject().key("error").string(text).endObject().take();
  };
  auto cmd = base::json::parse(command);
  if (!cmd || cmd->kind() != base::json::Kind::Object) return fail("not an object");
  const std::string op = base::json::text(cmd->field("op")).value_or("");
  if (op == "state") return state();
  std::optional<Key> key;
  if (auto text = base::json::text(cmd->field("key"))) {
    auto bytes = base::unb64(*text);
    if (!bytes || bytes->size() != 32) return fail("bad key");
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
  }
  if (op == "refuse") {
    const base::json::Value* n = cmd->field("count");
    auto count = n ? base::json::toUint64(*n) : base::Result<std::uint64_t>(std::uint64_t{1});
    if (!count || *count == 0 || *count > 1000) return fail("bad count");
    refuse(static_cast<int>(*count), base::json::text(cmd->field("code")).value_or("refused"), key);
    return R"({"ok":true})";
  }
  if (!key) return fail("key needed");
  if (op == "drop") {
    drop(*key);
  } else if (op == "replace") {
    replace(*key);
  } else if (op == "silence") {
    const base::json::Value* on = cmd->field("on");
    silence(*key, !on || on->boolean());
  } else {
    return fail("unknown op");
  }
  return R"({"ok":true})";
}

void Server::silence(const Key& key, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    silenced_.insert(key);
  } else {
    silenced_.erase(key);
  }
}

// Tells the node why and closes its connection after the notice is written.
void Server::endSession(const std::shared_ptr<Session>& s, const std::string& code) {
  s->link->out.pushLast({true, notice(code)});
}

// WebSocket ---------------------------------------------------------------

asio::awaitable<void> Server::accept() {
  auto self = shared_from_this();
  for (;;) {
    auto strand = asio::make_strand(ex_);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, use_nothrow);
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(socket));
    asio::co_spawn(c->ws.get_executor(), serve(c), asio::detached);
  }
}

asio::awaitable<void> Server::serve(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  auto& stream = beast::get_lowest_layer(c->ws);
  stream.expires_after(kHelloLimit);
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(stream, buffer, req, use_nothrow);
  if (rec) co_return;
  if (!websocket::is_upgrade(req)) {  // the admin channel, or nothing
    http::response<http::string_body> res{http::status::not_found, req.version()};
    if (req.method() == http::verb::post && req.target() == "/admin") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = admin(req.body());
    }
    res.keep_alive(false);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
    stream.socket().shutdown(tcp::socket::shutdown_both, wec);
    co_return;
  }
  auto [aec] = co_await c->ws.async_accept(req, use_nothrow);
  if (aec) co_return;
  c->ws.read_message_max(kReadLimit);
  buffer.clear();
  auto [hec, hn] = co_await c->ws.async_read(buffer, use_nothrow);
  stream.expires_never();
  if (hec || !c->ws.got_text()) {
    stream.socket().close(hec);
    co_return;
  }
  // The writer: one message at a time, in queue order; then the socket closes.
  asio::co_spawn(
      c->ws.get_executor(),
      [c]() -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await c->out.next();
          if (!m) break;
          c->ws.text(m->text);
          auto [ec, n] = co_await c->ws.async_write(asio::buffer(m->data), use_nothrow);
          if (ec) break;
        }
        c->out.close();
        // Half close, and close only a moment later: closing with the node's
        // frames still unread resets the connection, and the reset can
        // discard the last message (a "replaced" notice) before the node
        // reads it. The reader's end closes it sooner.
        auto& socket = beast::get_lowest_layer(c->ws).socket();
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        asio::steady_timer linger(c->ws.get_executor(), kLinger);
        co_await linger.async_wait(use_nothrow);
        socket.close(ec);
      },
      asio::detached);

  std::string answer;
  auto s = admit(c, beast::buffers_to_string(buffer.data()), answer);
  if (!s) {
    c->out.pushLast({true, answer});
    co_return;
  }
  c->out.push({true, answer});
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await c->ws.async_read(buffer, use_nothrow);
    if (ec) break;
    if (c->ws.got_text() || buffer.size() <= engine::kKeySize) continue;
    std::string frame = beast::buffers_to_string(buffer.data());
    Key to;
    std::copy_n(frame.begin(), to.size(), to.begin());
    forward(*s, to, std::string_view(frame).substr(to.size()));
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(s->key); it != byKey_.end() && it->second == s) {
      byKey_.erase(it);
      byId_.erase(s->id);
    }
  }
  c->abort();
}

std::shared_ptr<Server::Session> Server::admit(const std::shared_ptr<Conn>& c,
                                               const std::string& hello, std::string& answer) {
  auto refuse = [&](std::string_view code) {
    answer = notice(code);
    return nullptr;
  };
  auto v = base::json::parse(hello);
  if (!v || base::json::text(v->field("v")) != std::string(engine::kRelayVersion)) {
    return refuse("version");
  }
  const base::json::Value* ticket = v->field("ticket");
  const base::json::Value* body = ticket ? ticket->field("body") : nullptr;
  if (!body || body->kind() != base::json::Kind::Object) return refuse("ticket");
  if (!options_.secret.empty()) {
    auto sig = base::json::text(ticket->field("sig"));
    auto raw = body->raw();
    auto want = engine::hmacSha256(
        std::span(reinterpret_cast<const std::uint8_t*>(options_.secret.data()),
                  options_.secret.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    auto got = sig ? base::unb64(*sig) : base::Result<base::Bytes>(base::Error("no sig"));
    if (!got || !engine::equalConstantTime(want, *got)) return refuse("ticket");
  }
  auto subnet = base::json::text(body->field("subnet"));
  auto keyText = base::json::text(body->field("key"));
  auto keyBytes =
      keyText ? base::unb64(*keyText) : base::Result<base::Bytes>(base::Error("no key"));
  const base::json::Value* expValue = body->field("exp");
  auto exp = expValue ? base::json::toUint64(*expValue)
                      : base::Result<std::uint64_t>(base::Error("no exp"));
  if (!subnet || !keyBytes || keyBytes->size() != 32 || !exp) return refuse("ticket");
  auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clocks.wall().time_since_epoch())
          .count();
  if (*exp <= static_cast<std::uint64_t>(nowSeconds)) return refuse("expired");

  auto s = std::make_shared<Session>();
  std::copy(keyBytes->begin(), keyBytes->end(), s->key.begin());
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(refusals_.begin(), refusals_.end(),
                           [&](const Refusal& r) { return !r.key || *r.key == s->key; });
    if (it != refusals_.end()) {
      const std::string code = it->code;
      if (--it->count <= 0) refusals_.erase(it);
      note(s->key, "refused");
      return refuse(code);
    }
  }
  s->subnet = *subnet;
  engine::randomFill(s->token);
  auto id = engine::sha256(s->token);
  std::copy_n(id.begin(), s->id.size(), s->id.begin());
  s->link = c;

  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return refuse("stopped");
    if (auto it = byKey_.find(s->key); it != byKey_.end()) {
      old = it->second;
      byId_.erase(old->id);
    }
    byKey_[s->key] = s;
    byId_[s->id] = s;
    note(s->key, "admitted");
  }
  if (old) endSession(old, engine::kReplacedCode);

  base::json::Writer w;
  w.beginObject().key("v").string(engine::kRelayVersion).key("admitted").beginObject();
  w.key("subnet").string(s->subnet).key("key").string(*keyText).key("exp").number(*exp);
  w.key("token").string(base::encodeBase64URL(s->token)).endObject().endObject();
  answer = w.take();
  return s;
}

void Server::forward(const Session& from, const Key& to, std::string_view payload) {
  std::shared_ptr<Session> dst;
  std::optional<udp::endpoint> viaUDP;
  {
    std::lock_guard lock(mu_);
    if (silenced_.count(from.key) || silenced_.count(to)) return;
    auto it = byKey_.find(to);
    if (it == byKey_.end() || it->second->subnet != from.subnet) return;
    dst = it->second;
    if (engine::isPath(engine::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                        payload.size()))) {
      ++counts_.pathFrames;
    }
    if (dst->udpAddr && std::chrono::steady_clock::now() - dst->udpAt <= engine::kAliveFor &&
        payload.size() <= engine::kRelayUdpMaxDatagram) {
      viaUDP = dst->udpAddr;
      ++counts_.udpFrames;
    } else {
      ++counts_.wsFrames;
    }
  }
  if (viaUDP) {
    std::vector<std::uint8_t> m(engine::kRelayDataMagic, engine::kRelayDataMagic + 4);
    m.insert(m.end(), from.key.begin(), from.key.end());
    m.insert(m.end(), payload.begin(), payload.end());
    sendUDP(std::move(m), *viaUDP);
    return;
  }
  std::string frame(from.key.begin(), from.key.end());
  frame.append(payload);
  dst->link->out.push({false, std::move(frame)});
}

}  // namespace relay
