#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <random>

#include "base/base64.h"

namespace tools {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using base::use_nothrow;
using base::json::Value;
using base::json::Writer;

constexpr std::string_view kVersion = "subnet-control/4";
constexpr std::size_t kBig = (1 << 20) + 16;

std::uint64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string textOf(const Value& v, std::string_view name) {
  const Value* m = v.field(name);
  return m && m->kind() == base::json::Kind::String ? m->string() : std::string();
}

std::string rawOf(const Value& v, std::string_view name) {
  const Value* m = v.field(name);
  return m ? std::string(m->raw()) : std::string();
}

std::uint64_t uintOf(const Value& v, std::string_view name) {
  const Value* m = v.field(name);
  if (!m) return 0;
  auto n = base::json::toUint64(*m);
  return n ? *n : 0;
}

struct Fault {
  std::string on, kind, raw, error;
  std::vector<std::string> before, after;
  int count = 1;
  std::uint64_t repeat = 0;
};

std::string errorReply(const std::string& error, std::string_view version = kVersion) {
  return "{\"error\":" + error + ",\"v\":" + quoted(version) + "}";
}

std::string reply(const Reply& r, std::string_view version) {
  if (r.error) {
    Writer w;
    r.error->write(w);
    return errorReply(w.take(), version);
  }
  Writer w;
  w.beginObject().key("result").raw(r.result.empty() ? "null" : r.result);
  w.key("v").string(version).endObject();
  return w.take();
}

std::string adminError(std::string_view text) {
  return Writer().beginObject().key("error").string(text).endObject().take();
}

}  // namespace

// Coroutines hold a plain pointer: the server's own io_context outlives them
// and destroys whatever is still pending when it goes.
struct ControlServer::Impl {
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::uint64_t id, tcp::socket socket) : id(id), ws(std::move(socket)) {}

    void send(std::string text, bool binary = false) {
      out.emplace_back(std::move(text), binary);
      if (writing) return;
      writing = true;
      asio::co_spawn(ws.get_executor(), writer(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> writer(std::shared_ptr<Connection> self) {
      while (!self->out.empty()) {
        auto [text, binary] = std::move(self->out.front());
        self->out.pop_front();
        self->ws.binary(binary);
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), use_nothrow);
        if (ec) break;
      }
      self->writing = false;
    }

    void drop() { beast::get_lowest_layer(ws).close(); }

    std::uint64_t id;
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::pair<std::string, bool>> out;
    bool writing = false;
    Caller caller;
  };

  Impl(std::uint16_t port, Options options)
      : acceptor(io, tcp::endpoint(asio::ip::make_address(options.listen), port)),
        model(fill(std::move(options), acceptor.local_endpoint().port()), unixNow) {}

  static Options fill(Options o, std::uint16_t port) {
    if (o.address.empty()) o.address = o.listen + ":" + std::to_string(port);
    return o;
  }

  static asio::awaitable<void> accept(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_nothrow);
    if (ec) co_return;
    if (websocket::is_upgrade(req) && req.target() == "/subnet-control/1") {
      auto c = std::make_shared<Connection>(++self->nextId, stream.release_socket());
      auto serving = self->session(c, std::move(req));
      co_await std::move(serving);
      co_return;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    if (req.method() == http::verb::post && req.target() == "/admin") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = self->command(req.body());
    } else {
      res.result(http::status::not_found);
    }
    res.prepare_payload();
    co_await http::async_write(stream, res, use_nothrow);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> c,
                                http::request<http::string_body> req) {
    auto [ec] = co_await c->ws.async_accept(req, use_nothrow);
    if (ec) co_return;
    conns[c->id] = c;
    Fault f = take("challenge");
    if (f.kind == "drop") {
      c->drop();
    } else if (f.kind == "silence") {
      // Say nothing; the node's dial bound ends it.
    } else if (f.kind == "binary" || f.kind == "raw") {
      c->send(f.raw.empty() ? "{}" : f.raw, f.kind == "binary");
    } else {
      unsigned char bytes[16];
      for (auto& b : bytes) b = static_cast<unsigned char>(random());
      c->caller = {c->id, base::encodeBase64URL(std::span<const std::uint8_t>(bytes, 16)),
                   unixNow() + 300};
      Writer w;
      w.beginObject().key("challenge").string(c->caller.challenge);
      w.key("expires_at").number(c->caller.expiresAt);
      w.key("v").string(f.kind == "version" ? "subnet-control/3" : kVersion).endObject();
      c->send(w.take());
    }
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [rec, n] = co_await c->ws.async_read(buffer, use_nothrow);
      if (rec) break;
      request(*c, beast::buffers_to_string(buffer.data()));
    }
    conns.erase(c->id);
    model.forget(c->id);
  }

  void request(Connection& c, const std::string& text) {
    auto msg = base::json::parse(text);
    if (!msg || msg->kind() != base::json::Kind::Object) {
      c.send(errorReply(R"({"code":"bad_request","detail":"json"})"));
      return;
    }
    const std::string op = textOf(*msg, "op");
    Fault f = take(op);
    for (const auto& b : f.before) c.send(b);
    if (f.kind == "flood") {
      for (std::uint64_t i = 0; i < f.repeat; ++i) c.send(f.raw);
    }
    if (f.kind == "drop") return c.drop();
    if (f.kind == "binary" || f.kind == "raw") {
      c.send(f.raw, f.kind == "binary");
    } else if (f.kind == "big") {
      c.send("{\"v\":\"subnet-control/4\",\"pad\":\"" + std::string(kBig, 'x') + "\"}");
    } else if (f.kind == "error") {
      c.send(errorReply(f.error));
    } else if (f.kind != "silence") {
      Reply r = textOf(*msg, "v") == kVersion ? model.handle(c.caller, op, *msg)
                                              : Reply{"", api::Error{"bad_request", "v", ""}};
      c.send(reply(r, f.kind == "version" ? "subnet-control/3" : kVersion));
    }
    for (const auto& a : f.after) c.send(a);
    announce(c.id);
  }

  // Tells every other kept connection of a changed subnet its new member list,
  // and ends those of deleted subnets.
  void announce(std::uint64_t except) {
    const auto changed = model.takeChanged();
    const auto deleted = model.takeDeleted();
    std::vector<std::uint64_t> ended;
    for (const auto& [id, kept] : model.kept()) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      auto c = it->second.lock();
      if (!c) continue;
      if (deleted.count(kept.first)) {
        c->drop();
        ended.push_back(id);
      } else if (changed.count(kept.first) && id != except) {
        c->send(model.peersEvent(kept.first, kept.second));
      }
    }
    for (auto id : ended) model.forget(id);
  }

  Fault take(const std::string& op) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->on != op) continue;
      Fault f = *it;
      if (--it->count <= 0) faults.erase(it);
      return f;
    }
    return {};
  }

  std::string command(const std::string& text) {
    auto cmd = base::json::parse(text);
    if (!cmd || cmd->kind() != base::json::Kind::Object) return adminError("not an object");
    const std::string op = textOf(*cmd, "op");
    api::Error e;
    if (op == "subnet") {
      e = model.addSubnet(textOf(*cmd, "name"), textOf(*cmd, "owner"),
                          uintOf(*cmd, "device_limit"));
    } else if (op == "invite") {
      e = model.addInvite(textOf(*cmd, "code"), textOf(*cmd, "subnet"), textOf(*cmd, "inviter"),
                          uintOf(*cmd, "exp"), rawOf(*cmd, "card"), rawOf(*cmd, "invite"));
    } else if (op == "member") {
      e = model.addMember(textOf(*cmd, "subnet"), textOf(*cmd, "did"), textOf(*cmd, "name"),
                          textOf(*cmd, "key"));
      announce(0);
    } else if (op == "move") {
      e = model.moveMember(textOf(*cmd, "subnet"), textOf(*cmd, "key"));
      announce(0);
    } else if (op == "outcome") {
      return outcome(textOf(*cmd, "did"), textOf(*cmd, "outcome"),
                     cmd->field("peers") && cmd->field("peers")->boolean());
    } else if (op == "fault") {
      Fault f{textOf(*cmd, "on"), textOf(*cmd, "kind"), textOf(*cmd, "raw"), rawOf(*cmd, "error")};
      for (auto [name, list] : {std::pair{"before", &f.before}, {"after", &f.after}}) {
        if (const Value* b = cmd->field(name)) {
          for (const auto& item : b->items()) list->push_back(item.string());
        }
      }
      if (auto n = uintOf(*cmd, "count")) f.count = static_cast<int>(n);
      f.repeat = uintOf(*cmd, "repeat");
      faults.push_back(std::move(f));
    } else if (op == "ticket_life") {
      e = model.setTicketLife(textOf(*cmd, "subnet"), uintOf(*cmd, "seconds"));
    } else if (op == "drop" || op == "push") {
      return toNode(op, textOf(*cmd, "key"), textOf(*cmd, "did"), textOf(*cmd, "raw"));
    } else if (op == "remove") {
      e = model.remove(textOf(*cmd, "subnet"), textOf(*cmd, "key"), textOf(*cmd, "did"));
      announce(0);
    } else if (op == "state") {
      std::string s = model.dump();
      s.pop_back();
      return s + ",\"connections\":" + std::to_string(conns.size()) + "}";
    } else {
      return adminError("unknown op");
    }
    if (!e.code.empty()) return adminError(e.text());
    return "{\"ok\":true}";
  }

  // Drops the kept connections of a node (by key or DID), or sends them `raw`.
  std::string toNode(const std::string& op, const std::string& key, const std::string& did,
                     const std::string& raw) {
    if (key.empty() && did.empty()) return adminError("key or did needed");
    std::uint64_t reached = 0;
    for (auto id : model.keptOf(key, did)) {
      auto it = conns.find(id);
      auto c = it != conns.end() ? it->second.lock() : nullptr;
      if (!c) continue;
      if (op == "drop") {
        c->drop();
      } else {
        c->send(raw);
      }
      ++reached;
    }
    return Writer()
        .beginObject()
        .key(op == "drop" ? "dropped" : "sent")
        .number(reached)
        .endObject()
        .take();
  }

  std::string outcome(const std::string& did, const std::string& text, bool peersFirst) {
    int sent = 0;
    for (auto it = model.entries().begin(); it != model.entries().end();) {
      auto c = conns.count(it->first) ? conns[it->first].lock() : nullptr;
      if (it->second.first != did || !c) {
        ++it;
        continue;
      }
      if (peersFirst) c->send(model.peersEvent(it->second.second, ""));
      c->send(Writer()
                  .beginObject()
                  .key("event")
                  .string("outcome")
                  .key("outcome")
                  .string(text)
                  .key("v")
                  .string(kVersion)
                  .endObject()
                  .take());
      ++sent;
      it = model.entries().erase(it);
    }
    return "{\"sent\":" + std::to_string(sent) + "}";
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  Model model;
  std::map<std::uint64_t, std::weak_ptr<Connection>> conns;
  std::vector<Fault> faults;
  std::uint64_t nextId = 0;
  std::minstd_rand random{std::random_device{}()};
};

ControlServer::ControlServer(std::uint16_t port, Options options)
    : impl_(std::make_unique<Impl>(port, std::move(options))),
      port_(impl_->acceptor.local_endpoint().port()) {
  asio::co_spawn(impl_->io, Impl::accept(impl_.get()), asio::detached);
}

ControlServer::~ControlServer() { stop(); }

std::string ControlServer::address() const {
  return impl_->acceptor.local_endpoint().address().to_string() + ":" + std::to_string(port_);
}

void ControlServer::start() {
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void ControlServer::run() { impl_->io.run(); }

void ControlServer::stop() {
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ControlServer::admin(const std::string& command) {
  std::promise<std::string> done;
  auto result = done.get_future();
  asio::post(impl_->io, [&] { done.set_value(impl_->command(command)); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return adminError("server not running");
  }
  return result.get();
}

}  // namespace tools
