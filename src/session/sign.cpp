// Signing delegation: the "sign" event, the host's "signed" and "refuse"
// answers, and the wait for them.
//
// A request lives in `signs_` (actor only) from the step that emits its
// event until its first answer, the end of the waiting operation's context,
// or 120 seconds. Each id is taken out of `signs_` before its one answer is
// put into its queue, so a second answer finds nothing. A wait that has ended
// makes its request gone at once: the actor step that ends it (a "cancel")
// may be followed by an answer before the waiter's cleanup step arrives, and
// that answer must fail rather than be accepted and thrown away.
#include <chrono>

#include "base/base64.h"
#include "session/session.h"

namespace session {

namespace {

constexpr std::chrono::seconds kSignTimeout{120};

api::Error code(std::string c) { return {std::move(c), "", ""}; }

}  // namespace

asio::awaitable<base::Result<Session::Signature>> Session::sign(base::Context ctx, std::string did,
                                                                control::Statement statement) {
  auto self = shared_from_this();
  auto queue = std::make_shared<AnswerQueue>();
  auto id = std::make_shared<std::int64_t>(0);  // written and read by actor steps only
  const base::Context limit =
      deadline_ ? deadline_(ctx, kSignTimeout) : base::Context::withTimeout(ctx, ex_, kSignTimeout);
  post([self, ctx, limit, queue, id, did, json = statement.json(),
        hash = base::encodeBase64URL(statement.hash())] {
    if (ctx.ended()) return;
    *id = ++self->nextSign_;
    self->signs_.insert_or_assign(*id, PendingSign{queue, ctx, limit});
    base::json::Writer w;
    w.beginObject().key("did").string(did).key("event").string("sign");
    w.key("hash").string(hash).key("sign").number(*id).key("statement").raw(json).endObject();
    self->sendThen(w.take());
  });

  auto wait = limit.run(queue->next());
  auto answer = co_await std::move(wait);
  post([self, id] { self->signs_.erase(*id); });

  if (ctx.ended()) co_return api::toError(api::cancelled());
  if (!answer || !*answer) co_return api::toError(code("sign_timeout"));
  if ((*answer)->refused) co_return api::toError(code("sign_refused"));
  Signature s = std::move((*answer)->signature);
  co_return s;
}

std::shared_ptr<Session::AnswerQueue> Session::takeSign(const CommandPtr& c,
                                                        const base::json::Value& line) {
  std::erase_if(signs_, [](const auto& entry) { return entry.second.ended(); });
  const base::json::Value* v = line.member("sign");
  auto id = v ? base::json::toInt64(*v) : base::Result<std::int64_t>(base::Error("missing"));
  auto it = id ? signs_.find(*id) : signs_.end();
  if (!v || v->kind() != base::json::Kind::Number || it == signs_.end()) {
    finish(c, {}, api::badRequest("sign"));
    return nullptr;
  }
  auto queue = it->second.queue;
  signs_.erase(it);
  return queue;
}

void Session::opRefuse(const CommandPtr& c, const base::json::Value& line) {
  auto queue = takeSign(c, line);
  if (!queue) return;
  queue->push(Answer{{}, true});
  finish(c, {}, std::nullopt);
}

void Session::opSigned(const CommandPtr& c, const base::json::Value& line) {
  auto queue = takeSign(c, line);
  if (!queue) return;
  auto proof = base::json::text(line.member("proof"));
  auto grant = base::json::text(line.member("grant"));
  if (!proof) return finish(c, {}, api::badRequest("proof"));
  if (!grant) return finish(c, {}, api::badRequest("grant"));
  auto bundle = base::json::text(line.member("bundle"));
  queue->push(Answer{{std::move(*proof), std::move(*grant), bundle.value_or("")}, false});
  finish(c, {}, std::nullopt);
}

}  // namespace session
