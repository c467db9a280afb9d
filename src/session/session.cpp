#include "session/session.h"

#include <openssl/crypto.h>

#include "base/version.h"

namespace session {

namespace {
constexpr const char* kApi = "node-api/2";
}

Session::Session(asio::any_io_executor ex, CheckedConfig cfg, Mode mode, std::string stun,
                 Emit emit, System system)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg.cfg)),
      mode_(mode),
      stun_(std::move(stun)),
      private_(cfg.privateKey),
      public_(cfg.publicKey),
      emit_(std::move(emit)),
      system_(std::move(system)) {
  OPENSSL_cleanse(cfg.privateKey.data(), cfg.privateKey.size());
  if (system_.dns) blocking_ = std::make_unique<BlockingLine>();
}

base::Result<std::shared_ptr<Session>> Session::create(asio::any_io_executor ex,
                                                       std::string_view firstLine, int modeValue,
                                                       std::string stun, Emit emit, System system) {
  auto checked = checkConfig(firstLine);
  if (auto* e = std::get_if<api::Error>(&checked)) return api::toError(*e);
  const Mode mode = modeValue == 0 ? Mode::UserSpace : Mode::System;
  if (mode == Mode::System && (!system.interfaces || !system.dns)) {
    return base::Error("brisel: system mode needs an interface factory and a DNS guard");
  }
  if (mode == Mode::UserSpace) system = {};
  std::shared_ptr<Session> s(new Session(ex, std::move(std::get<CheckedConfig>(checked)), mode,
                                         std::move(stun), std::move(emit), std::move(system)));
  asio::co_spawn(ex, s->runEmitter(), asio::detached);
  s->inbox_.push([s = s.get()] { s->emitReady(); });
  asio::co_spawn(ex, s->runActor(), asio::detached);
  return s;
}

asio::awaitable<void> Session::runActor() {
  auto self = shared_from_this();
  for (;;) {
    auto step = co_await inbox_.next();
    if (!step) co_return;
    (*step)();
  }
}

asio::awaitable<void> Session::runEmitter() {
  auto self = shared_from_this();
  for (;;) {
    auto o = co_await out_.next();
    if (!o) break;
    emit_(o->raw);
    if (o->sent) o->sent();
  }
  emitDone_.raise();
}

void Session::emitReady() {
  base::json::Writer w;
  w.beginObject().key("api").string(kApi).key("event").string("ready");
  w.key("version").string(base::kVersion).endObject();
  sendThen(w.take());
}

void Session::send(std::string line) {
  inbox_.push([this, line = std::move(line)] { handle(line); });
}

bool Session::post(Step step) { return inbox_.push(std::move(step)); }

void Session::sendThen(std::string json, std::function<void()> sent) {
  out_.push(Outgoing{std::move(json), std::move(sent)});
}

void Session::setState(State s) {
  if (s.phase == "idle" && dnsFailed_) s.error = dnsFailed_;
  state_ = std::move(s);
  base::json::Writer w;
  w.beginObject().key("event").string("state").key("state");
  state_.write(w);
  w.endObject();
  sendThen(w.take());
}

State Session::snapshot() const {
  State s = state_;
  s.node.reset();
  s.peers.clear();
  if (live_) {
    s.relay = live_->relayUp;
    nodeStates(s);
  }
  return s;
}

void Session::finish(const CommandPtr& c, std::string resultJson, std::optional<api::Error> error) {
  auto it = running_.find(c->id);
  if (it == running_.end() || it->second != c) return;  // answered already
  running_.erase(it);
  closeFlow(c);
  base::json::Writer w;
  w.beginObject();
  if (error) {
    w.key("error");
    error->write(w);
    w.key("id").number(c->id);
  } else {
    w.key("id").number(c->id).key("result").raw(resultJson.empty() ? "{}" : resultJson);
  }
  w.endObject();
  sendThen(w.take());
}

base::Error Session::close() {
  std::call_once(closeOnce_, [this] {
    if (!blocking_) {
      inbox_.pushLast([this] { finalStep(); });
      return;
    }
    // The connection's DNS removal reports on a later step; the final step
    // (and its "idle" state) follows it.
    inbox_.push([this] { teardown([this] { inbox_.pushLast([this] { finalStep(); }); }); });
  });
  emitDone_.blockingWait();
  // The tasks of the ended connection (the node's close above all) end
  // before the caller tears the runtime down; a task that never resumed
  // would keep what it holds alive past the program's end.
  tasks_.blockingWaitFor(kTasksEndLimit);
  if (!blocking_) return base::Error();
  blocking_->close();  // a removal still under way ends first
  return system_.dns->close();
}

void Session::finalStep() {
  teardown();
  setState(State{});
  const auto running = running_;  // finish() removes each from running_
  for (const auto& [id, c] : running) {
    c->cancel();
    finish(c, {}, api::cancelled());
  }
  out_.close();
}

}  // namespace session
