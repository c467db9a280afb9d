// HTTP over the mesh: the per-peer table of the connection, the "fetch",
// "stream" and "write" commands, the flows of streamed request bodies and
// the paced delivery of a stream's events.
//
//   opFetch/opStream (actor) -> peerFor -> worker: HttpPeer exchange
//        -> deliver (stream events: a step queues the line; the worker waits
//           for the emitter's `sent`) -> exchanged (actor): owned, finish
//   opWrite (actor) -> worker: BodyPipe::write -> written (actor): finish
//
// The table, the flows, `peerFor` and `owned` are actor-only. Workers hold
// the peer, the pipe and the exchange's context, and report by posting.
// An exchange's context is a child of its member's entry and also ends with
// its command's, so a cancel, a closed entry or the connection's teardown
// each end it.
#include <atomic>

#include "base/base64.h"
#include "session/session.h"

namespace session {

namespace {

using base::Context;
using base::json::Kind;
using base::json::Value;
using base::json::Writer;
using SessionPtr = std::shared_ptr<Session>;

constexpr std::size_t kMaxFlows = 16;
// The unpadded base64url length of HttpPeer::kChunk bytes.
constexpr std::size_t kMaxPieceText = (HttpPeer::kChunk * 4 + 2) / 3;

api::Error notConnected() { return {"not_connected", "", ""}; }
api::Error fetchFailed(std::string detail) { return {"fetch_failed", std::move(detail), ""}; }

// What a client failure reaches the host as.
api::Error httpError(const base::Error& e) {
  const api::Error* rec = api::recordOf(e);
  return rec ? *rec : fetchFailed(e.text());
}

asio::awaitable<base::Result<engine::Stream>> dialMember(
    NodePtr node, std::optional<boost::asio::ip::address> address, Context ctx,
    std::uint16_t port) {
  if (!address) co_return base::Error("brisel: the member has no address");
  auto op = node->dial(ctx, boost::asio::ip::tcp::endpoint(*address, port));
  co_return co_await std::move(op);
}

// The dial function of a member's clients: the port is the URL's, the
// address the member's, whatever host the URL named.
HttpPeer::Dial dialer(NodePtr node, const lan::Record& r) {
  return [node, address = r.address](Context ctx, std::uint16_t port) {
    return dialMember(node, address, ctx, port);
  };
}

std::string fetchResult(const HttpReply& reply) {
  Writer w;
  w.beginObject().key("body").string(base::encodeBase64URL(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size())));
  w.key("headers");
  writeHeaders(w, reply.head.headers);
  w.key("status").number(reply.head.status).endObject();
  return w.take();
}

std::string headLine(std::int64_t id, const HttpHead& head) {
  Writer w;
  w.beginObject().key("event").string("head").key("headers");
  writeHeaders(w, head.headers);
  w.key("id").number(id).key("status").number(head.status).endObject();
  return w.take();
}

std::string chunkLine(std::int64_t id, const std::string& bytes) {
  Writer w;
  w.beginObject().key("bytes").string(base::encodeBase64URL(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  w.key("event").string("chunk").key("id").number(id).endObject();
  return w.take();
}

}  // namespace

// The exchange's context: ended by the member's entry, and by the end of the
// command's context for as long as the link is held.
struct Session::HttpExchange {
  Context ctx;
  Context::Registration link;

  HttpExchange(const Context& member, const Context& command) : ctx(Context::withCancel(member)) {
    link = command.onEnd([ctx = ctx] { ctx.cancel(); });
  }
  void end() {
    link = {};
    ctx.cancel();
  }
};

asio::awaitable<void> Session::fetchTask(SessionPtr self, CommandPtr c, std::uint64_t epoch,
                                         PeerPtr peer, HttpExchangePtr x, Outbound req,
                                         std::string body) {
  auto op = peer->fetch(x->ctx, std::move(req), std::move(body));
  auto got = co_await std::move(op);
  x->end();
  std::string json;
  std::optional<api::Error> error;
  if (got) {
    json = fetchResult(*got);
  } else {
    error = httpError(got.error());
  }
  self->post([self, c, epoch, peer, json = std::move(json), error]() mutable {
    self->exchanged(epoch, c, peer, std::move(json), std::move(error));
  });
}

asio::awaitable<void> Session::streamTask(SessionPtr self, CommandPtr c, std::uint64_t epoch,
                                          PeerPtr peer, HttpExchangePtr x, Outbound req,
                                          std::shared_ptr<BodyPipe> body, std::uint64_t length) {
  const Context ctx = x->ctx;
  HttpPeer::Sink sink{[self, c, epoch, peer, ctx](HttpHead head) {
                        return Session::deliver(self, c, epoch, peer, ctx, headLine(c->id, head));
                      },
                      [self, c, epoch, peer, ctx](std::string bytes) {
                        return Session::deliver(self, c, epoch, peer, ctx, chunkLine(c->id, bytes));
                      }};
  auto op = peer->stream(x->ctx, std::move(req), std::move(body), length, std::move(sink));
  base::Error failed = co_await std::move(op);
  x->end();
  std::optional<api::Error> error;
  if (failed) error = httpError(failed);
  self->post([self, c, epoch, peer, error] { self->exchanged(epoch, c, peer, {}, error); });
}

asio::awaitable<void> Session::writeTask(SessionPtr self, CommandPtr c, std::int64_t target,
                                         std::shared_ptr<BodyPipe> pipe, base::Bytes piece,
                                         bool last) {
  auto op = pipe->write(c->ctx, std::move(piece));
  base::Error failed = co_await std::move(op);
  if (!failed && last) pipe->closeWrite();
  self->post([self, c, target, failed] { self->written(c, target, failed); });
}

void Session::serve(Live& live) {
  if (!live.admission || !live.node) return;
  const control::Admission& a = *live.admission;
  std::vector<lan::Record> members{{a.node.name, a.node.key, a.node.address}};
  for (const auto& p : a.peers) members.push_back({p.name, p.key, p.address});

  std::map<std::string, PeerPtr> next;
  for (const auto& r : members) {
    if (next.count(r.key)) continue;
    auto it = live.http.find(r.key);
    if (it != live.http.end()) {
      const lan::Record& old = it->second->record();
      if (old.name == r.name && old.address == r.address && !it->second->ctx().ended()) {
        next.emplace(r.key, std::move(it->second));
        live.http.erase(it);
        continue;
      }
    }
    next.emplace(r.key, HttpPeer::create(ex_, r, live.ctx, dialer(live.node, r)));
  }
  for (const auto& [key, peer] : live.http) peer->close();
  live.http = std::move(next);
}

void Session::pause(Live& live, const std::vector<control::Peer>& next) {
  std::map<std::string_view, const control::Peer*> byKey;
  for (const auto& p : next) byKey.emplace(p.key, &p);
  for (const auto& [key, peer] : live.http) {
    if (live.admission && key == live.admission->node.key) continue;
    auto it = byKey.find(key);
    if (it == byKey.end() || it->second->address != peer->record().address) peer->close();
  }
}

std::variant<Session::PeerPtr, api::Error> Session::peerFor(const std::string& host) const {
  const auto view = live_->view.load();
  const std::optional<lan::Record> r = view ? view->resolve(host) : std::nullopt;
  if (!r) return api::Error{"name_not_found", "", ""};
  auto it = live_->http.find(r->key);
  if (it == live_->http.end() || it->second->ctx().ended()) return fetchFailed("peers_pending");
  return it->second;
}

std::optional<api::Error> Session::owned(std::uint64_t epoch, const PeerPtr& peer) const {
  if (epoch != epoch_ || !live_) return notConnected();
  auto it = live_->http.find(peer->record().key);
  if (it == live_->http.end() || it->second != peer || peer->ctx().ended()) {
    return fetchFailed("peers_changed");
  }
  return std::nullopt;
}

void Session::exchanged(std::uint64_t epoch, const CommandPtr& c, const PeerPtr& peer,
                        std::string resultJson, std::optional<api::Error> error) {
  if (auto lost = owned(epoch, peer)) return finish(c, {}, *lost);
  finish(c, std::move(resultJson), std::move(error));
}

void Session::opFetch(const CommandPtr& c, const Value& line) {
  if (state_.phase != "connected" || !live_) return finish(c, {}, notConnected());
  auto checked = outbound(line);
  if (auto* e = std::get_if<api::Error>(&checked)) return finish(c, {}, *e);
  Outbound req = std::move(std::get<Outbound>(checked));

  std::string body;
  if (const Value* b = line.member("body"); b && !b->isNull()) {
    if (b->kind() != Kind::String) return finish(c, {}, api::badRequest("body"));
    auto bytes = base::decodeBase64URL(b->string());
    if (!bytes) return finish(c, {}, api::badRequest("body"));
    if (bytes->size() > HttpPeer::kMaxBody) return finish(c, {}, api::Error{"too_large", "", ""});
    body.assign(bytes->begin(), bytes->end());
  }

  auto found = peerFor(req.to.host);
  if (auto* e = std::get_if<api::Error>(&found)) return finish(c, {}, *e);
  if (!validMethod(req.method)) return finish(c, {}, api::badRequest("url"));
  PeerPtr peer = std::get<PeerPtr>(found);
  auto x = std::make_shared<HttpExchange>(peer->ctx(), c->ctx);
  spawn(fetchTask(shared_from_this(), c, epoch_, peer, x, std::move(req), std::move(body)));
}

void Session::opStream(const CommandPtr& c, const Value& line) {
  if (state_.phase != "connected" || !live_) return finish(c, {}, notConnected());
  auto checked = outbound(line);
  if (auto* e = std::get_if<api::Error>(&checked)) return finish(c, {}, *e);
  Outbound req = std::move(std::get<Outbound>(checked));

  std::int64_t length = 0;
  if (const Value* l = line.member("length"); l && !l->isNull()) {
    auto n = l->kind() == Kind::Number ? base::json::toInt64(*l) : base::Result<std::int64_t>();
    if (!n || *n < 0) return finish(c, {}, api::badRequest("length"));
    length = *n;
  }
  if (flows_.size() >= kMaxFlows) return finish(c, {}, api::Error{"too_many", "", ""});

  auto found = peerFor(req.to.host);
  if (auto* e = std::get_if<api::Error>(&found)) return finish(c, {}, *e);
  if (!validMethod(req.method)) return finish(c, {}, api::badRequest("url"));
  PeerPtr peer = std::get<PeerPtr>(found);

  Flow flow{c, length > 0 ? BodyPipe::create() : nullptr, length, nullptr};
  auto pipe = flow.pipe;
  flows_[c->id] = std::move(flow);
  auto x = std::make_shared<HttpExchange>(peer->ctx(), c->ctx);
  spawn(streamTask(shared_from_this(), c, epoch_, peer, x, std::move(req), std::move(pipe),
                   static_cast<std::uint64_t>(length)));
}

void Session::opWrite(const CommandPtr& c, const Value& line) {
  const Value* t = line.member("target");
  auto target =
      t && t->kind() == Kind::Number ? base::json::toInt64(*t) : base::Result<std::int64_t>();
  auto it = target ? flows_.find(*target) : flows_.end();
  if (it == flows_.end() || !it->second.pipe || it->second.rest <= 0 || it->second.write) {
    return finish(c, {}, api::badRequest("target"));
  }
  Flow& flow = it->second;

  auto text = base::json::text(line.member("bytes"));
  auto piece = text && text->size() <= kMaxPieceText ? base::decodeBase64URL(*text)
                                                     : base::Result<base::Bytes>();
  if (!piece || piece->empty()) return finish(c, {}, api::badRequest("bytes"));
  const auto size = static_cast<std::int64_t>(piece->size());
  if (size > flow.rest) return finish(c, {}, api::badRequest("bytes"));

  flow.rest -= size;
  flow.write = c;
  spawn(writeTask(shared_from_this(), c, *target, flow.pipe, std::move(*piece), flow.rest == 0));
}

void Session::written(const CommandPtr& c, std::int64_t target, const base::Error& failed) {
  auto it = flows_.find(target);
  if (it != flows_.end() && it->second.write == c) {
    it->second.write = nullptr;
    if (failed) it->second.pipe = nullptr;
  }
  if (failed) return finish(c, {}, api::cancelled());
  finish(c, {}, std::nullopt);
}

void Session::closeFlow(const CommandPtr& c) {
  auto it = flows_.find(c->id);
  if (it == flows_.end() || it->second.c != c) return;
  Flow flow = std::move(it->second);
  flows_.erase(it);
  if (flow.pipe) flow.pipe->closeWrite(base::Error("stream finished"));
  if (flow.write) {
    flow.write->cancel();
    finish(flow.write, {}, api::cancelled());
  }
}

asio::awaitable<bool> Session::deliver(SessionPtr self, CommandPtr c, std::uint64_t epoch,
                                       PeerPtr peer, Context ctx, std::string line) {
  struct Report {
    base::Event done;
    std::atomic<bool> delivered{false};
  };
  auto report = std::make_shared<Report>();
  const bool taken = self->post([self, c, epoch, peer, report, line = std::move(line)]() mutable {
    if (!self->isRunning(c) || self->owned(epoch, peer)) return report->done.raise();
    self->sendThen(std::move(line), [report] {
      report->delivered = true;
      report->done.raise();
    });
  });
  if (!taken) co_return false;
  auto waiting = ctx.run(report->done.wait());
  auto raised = co_await std::move(waiting);
  co_return raised.ok() && report->delivered;
}

}  // namespace session
