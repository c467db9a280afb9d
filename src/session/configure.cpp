// Device configuration and peer state: member lists applied to the device
// one at a time, "peers" events, path changes, the zone view, the node and
// peer states, and the host's device settings ("expose", "unexpose",
// "filter").
//
// At most one configuration task runs per connection: a job starts only
// when none is `applying`, and only its own `configured` step clears that.
// Jobs of an older generation are dropped unapplied; one already being
// applied finishes without its commit.
//
// Each pushed list replaces the whole member list, so while the device is
// busy only the newest one is kept (`pushed`), and it is checked and turned
// into a job once the device is free: however fast the control server
// pushes, the connection holds one list beside the one being applied, and a
// list that a newer one replaced is never applied, committed or reported.
// The one job that can wait behind another is a rejoin's (`waiting`); its
// generation's lists come only after its commit.
#include <algorithm>

#include "base/base64.h"
#include "base/key.h"
#include "session/session.h"

namespace session {

namespace {

using base::json::Value;

std::string target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A member's key: unpadded base64url, else standard base64; exactly 32 bytes.
std::optional<engine::Key> peerKey(std::string_view text) {
  auto bytes = base::decodeBase64URL(text);
  if (!bytes) bytes = base::decodeBase64(text);
  if (!bytes || bytes->size() != base::kKeySize) return std::nullopt;
  engine::Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// Same members by key, each with the same address: the device needs no change.
bool sameDevice(const std::vector<control::Peer>& now, const std::vector<control::Peer>& next) {
  if (now.size() != next.size()) return false;
  std::map<std::string_view, const control::Peer*> byKey;
  for (const auto& p : now) byKey.emplace(p.key, &p);
  return std::all_of(next.begin(), next.end(), [&](const control::Peer& p) {
    auto it = byKey.find(p.key);
    return it != byKey.end() && it->second->address == p.address;
  });
}

// Why the device could not take a list: the list itself when the device
// refused it ("peers"); otherwise a failure of the system, which carries its
// error code and is named by its own text ("up: brisel: path socket: Too many
// open files"), since the list was fine.
api::Error configFailure(const base::Error& e) {
  return {"bad_admission", e.as<std::error_code>() ? e.text() : "peers", ""};
}

std::optional<std::uint16_t> port(const Value& line) {
  const Value* v = line.member("port");
  if (!v || v->kind() != base::json::Kind::Number) return std::nullopt;
  auto n = base::json::toInt64(*v);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

void Session::configure(std::uint64_t epoch, std::uint64_t gen, std::vector<control::Peer> peers,
                        std::function<void()> commit) {
  if (!current(epoch) || gen != live_->gen) return;
  if (!live_->applying && live_->admission && sameDevice(live_->admission->peers, peers)) {
    return commit();
  }
  live_->waiting = ConfigJob{gen, std::move(peers), std::move(commit)};
  if (!live_->applying) startConfig(epoch);
}

void Session::startConfig(std::uint64_t epoch) {
  std::optional<ConfigJob> job = std::exchange(live_->waiting, std::nullopt);
  if (!job || job->gen != live_->gen) return takePushed(epoch);
  const ConfigJob& started = live_->applying.emplace(std::move(*job));
  pause(*live_, started.peers);
  std::string text = control::uapi(private_, started.peers);
  auto self = shared_from_this();
  // set() is synchronous: it runs on the runtime, off the actor.
  asio::post(ex_, [self, epoch, live = live_, text = std::move(text)] {
    if (live->ctx.ended()) return;
    base::Error outcome = live->node->set(text);
    self->post([self, epoch, live, outcome] { self->configured(epoch, live, outcome); });
  });
}

void Session::configured(std::uint64_t epoch, const LivePtr& live, const base::Error& outcome) {
  if (!current(epoch) || live != live_) return;
  ConfigJob job = std::move(*std::exchange(live->applying, std::nullopt));
  if (job.gen == live->gen) {
    if (outcome) {
      if (live->node->done().raised()) return deviceLost(epoch);
      const api::Error bad = configFailure(outcome);
      const bool pending = live->pending != nullptr;
      if (pending) finish(std::exchange(live->pending, nullptr), {}, bad);
      return endWith(pending ? std::nullopt : std::optional<api::Error>(bad));
    }
    job.commit();
    if (!current(epoch)) return;  // the commit may have ended the connection
  }
  startConfig(epoch);
}

void Session::peers(std::uint64_t epoch, std::uint64_t gen, std::vector<control::Peer> list) {
  if (!current(epoch) || gen != live_->gen || !live_->admission) return;
  live_->pushed = PushedList{gen, std::move(list)};
  if (!live_->applying) takePushed(epoch);
}

void Session::takePushed(std::uint64_t epoch) {
  std::optional<PushedList> list = std::exchange(live_->pushed, std::nullopt);
  if (!list || list->gen != live_->gen) return;
  control::Admission next = *live_->admission;
  next.peers = list->peers;
  auto view = names(next);
  if (!view || next.check(public_, live_->subnet)) {
    return endWith(api::Error{"bad_admission", "peers", ""});
  }
  configure(epoch, list->gen, std::move(list->peers), [this, epoch, next, view = *view] {
    publish(*live_, next, view);
    setState(snapshot());
  });
}

void Session::pathsChanged(std::uint64_t epoch) {
  if (current(epoch) && state_.phase == "connected") setState(snapshot());
}

base::Result<std::shared_ptr<const lan::View>> Session::names(
    const control::Admission& admission) const {
  std::vector<lan::Record> members;
  members.reserve(admission.peers.size());
  for (const auto& p : admission.peers) members.push_back({p.name, p.key, p.address});
  const lan::Record self{admission.node.name, admission.node.key, admission.node.address};
  return lan::View::create(cfg_.domain, admission.subnet.name, members, self);
}

void Session::nodeStates(State& s) const {
  if (!live_ || !live_->admission || !live_->node) return;
  const control::Admission& a = *live_->admission;
  const std::string suffix = "." + a.subnet.name + "." + cfg_.domain;
  const auto paths = live_->node->peerPaths();
  s.node = NodeState{a.node.name, control::addressText(a.node.address), a.node.key,
                     a.node.name + suffix};
  for (const auto& p : a.peers) {
    PeerState ps{p.name, control::addressText(p.address), p.key, p.name + suffix, ""};
    if (auto k = peerKey(p.key)) {
      if (auto it = paths.find(*k); it != paths.end()) ps.path = it->second;
    }
    s.peers.push_back(std::move(ps));
  }
}

void Session::opExpose(const CommandPtr& c, const Value& line) {
  if (mode_ == Mode::System) return finish(c, {}, api::badRequest("cmd"));
  const auto p = port(line);
  if (!p) return finish(c, {}, api::badRequest("port"));
  if (exposed_.count(*p)) return finish(c, {}, std::nullopt);
  if (!live_ || !live_->node) {
    exposed_.insert(*p);
    return finish(c, {}, std::nullopt);
  }
  auto self = shared_from_this();
  spawn([](std::shared_ptr<Session> self, CommandPtr c, NodePtr node, std::uint64_t epoch,
           std::uint16_t p) -> asio::awaitable<void> {
    auto op = node->expose(p, target(p));
    auto done = co_await std::move(op);
    const bool ok = done.ok();
    self->post([self, c, node, epoch, p, ok] {
      if (!ok) return self->finish(c, {}, api::Error{"port_busy", std::to_string(p), ""});
      self->exposed_.insert(p);
      self->finish(c, {}, std::nullopt);
    });
  }(self, c, live_->node, epoch_, *p));
}

void Session::opUnexpose(const CommandPtr& c, const Value& line) {
  if (mode_ == Mode::System) return finish(c, {}, api::badRequest("cmd"));
  const auto p = port(line);
  if (!p) return finish(c, {}, api::badRequest("port"));
  if (exposed_.erase(*p) && live_ && live_->node) {
    spawn([](NodePtr node, std::uint16_t p) -> asio::awaitable<void> {
      auto op = node->unexpose(p);
      co_await std::move(op);
    }(live_->node, *p));
  }
  finish(c, {}, std::nullopt);
}

void Session::opFilter(const CommandPtr& c, const Value& line) {
  if (mode_ != Mode::System) return finish(c, {}, api::badRequest("cmd"));
  if (state_.phase != "connected" || !live_ || !live_->node) {
    return finish(c, {}, api::Error{"not_connected", "", ""});
  }
  const Value* incoming = line.member("incoming");
  if (!incoming || (!incoming->isNull() && incoming->kind() != base::json::Kind::Bool)) {
    return finish(c, {}, api::badRequest("incoming"));
  }
  Filter f;
  f.incoming = !incoming->isNull() && incoming->boolean();
  if (const Value* tcp = line.member("tcp"); tcp && !tcp->isNull()) {
    if (tcp->kind() != base::json::Kind::Array) return finish(c, {}, api::badRequest("tcp"));
    for (const Value& v : tcp->items()) {
      auto n = v.kind() == base::json::Kind::Number ? base::json::toInt64(v)
                                                    : base::Result<std::int64_t>(base::Error("x"));
      if (!n || *n < 1 || *n > 65535) return finish(c, {}, api::badRequest("tcp"));
      f.tcp.push_back(static_cast<std::uint16_t>(*n));
    }
  }
  std::sort(f.tcp.begin(), f.tcp.end());
  f.tcp.erase(std::unique(f.tcp.begin(), f.tcp.end()), f.tcp.end());
  // The engine refuses a filter only in user-space mode, ruled out above.
  if (live_->node->setFilter(engine::Filter{f.incoming, f.tcp})) {
    return finish(c, {}, api::Error{"not_connected", "", ""});
  }
  State s = state_;
  s.filter = std::move(f);
  setState(s);
  base::json::Writer w;
  state_.write(w);
  finish(c, w.take(), std::nullopt);
}

}  // namespace session
