// The invitation and subnet commands: lookup, enter, subnets, leave, delete.
//
// Each runs on a worker task with a control connection of its own, opened
// for the command and closed on every way out; the task touches no session
// state and reports through posted steps. Failures reach the host as the
// api::Error they carry, anything else as "control_unreachable".
#include "base/base64.h"
#include "control/builders.h"
#include "control/conn.h"
#include "control/decode.h"
#include "control/invite.h"
#include "control/names.h"
#include "control/protocol.h"
#include "session/exchange.h"
#include "session/session.h"

namespace session {

namespace {

using base::Error;
using base::Result;
using base::json::Value;
using base::json::Writer;
using SessionPtr = std::shared_ptr<Session>;

// `card` appears only when the invitation has a card hash, while `statement` is always there. The
// invitation goes in through `raw`, so it must already be valid JSON.
std::string lookupReply(const control::Invitation& inv) {
  Writer w;
  w.beginObject().key("hashes").beginObject();
  if (inv.cardHash) w.key("card").string(base::encodeBase64URL(*inv.cardHash));
  w.key("statement").string(base::encodeBase64URL(inv.statementHash)).endObject();
  w.key("invite").raw(inv.invite).endObject();
  return w.take();
}

// The "subnets" reply: each entry's name and owner, or null without a list.
Result<std::string> subnetsReply(const std::string& result) {
  auto obj = control::decode::object(result);
  if (!obj) return api::toError(unreachable());
  const Value* list = obj->field("subnets");
  // A missing list and a null one both give null, which the host can tell from an empty array,
  // written as {"subnets":[]}.
  if (!list || list->isNull()) return std::string(R"({"subnets":null})");
  if (list->kind() != base::json::Kind::Array) return api::toError(unreachable());
  Writer w;
  w.beginObject().key("subnets").beginArray();
  for (const Value& entry : list->items()) {
    if (!entry.isNull() && entry.kind() != base::json::Kind::Object) {
      return api::toError(unreachable());
    }
    auto name = control::decode::text(entry, "name");
    auto owner = control::decode::text(entry, "owner");
    // One entry without a usable name or owner fails the whole reply. The partly filled writer is
    // dropped, so the host never gets a shortened list.
    if (!name || !owner) return api::toError(unreachable());
    w.beginObject().key("name").string(*name).key("owner").string(*owner).endObject();
  }
  w.endArray().endObject();
  return w.take();
}

// The result of "leave" and "delete": the server must name the subnet asked for.
Result<std::string> goneReply(const std::string& result, const std::string& subnet) {
  auto obj = control::decode::object(result);
  if (!obj) return api::toError(unreachable());
  auto named = control::decode::text(*obj, "subnet");
  if (!named || *named != subnet) return api::toError(unreachable());
  // The reply is built afresh from the name that was asked for, so other members of the server's
  // result don't reach the host.
  return Writer().beginObject().key("subnet").string(subnet).endObject().take();
}

// Emits "waiting" for an entry whose result carries an unsigned `exp`.
void announceWaiting(const SessionPtr& s, const CommandPtr& c, const std::string& result) {
  auto obj = control::decode::object(result);
  // A result that can't be read, or has no `exp`, only means no "waiting" event. The entry itself
  // goes on and still waits for its outcome.
  if (!obj) return;
  auto exp = control::decode::uint(*obj, "exp");
  if (!exp) return;
  s->post([s, c, exp = *exp] {
    // The command may have ended between the post and this step, and an event for its id would
    // then come after its reply. The check has to run here, in the actor step, and not before
    // posting.
    if (!s->isRunning(c)) return;
    Writer w;
    w.beginObject().key("event").string("waiting").key("exp").number(exp);
    w.key("id").number(c->id).endObject();
    s->sendThen(w.take());
  });
}

// Asks the host for no signature: it opens the connection directly, where the other commands go
// through signedExchange.
asio::awaitable<Result<std::string>> lookup(SessionPtr s, CommandPtr c, std::string code) {
  auto opening = openConn(s, c->ctx);
  auto conn = co_await std::move(opening);
  if (!conn) co_return conn.error();
  auto looking = control::lookup(c->ctx, **conn, s->cfg().control, code);
  auto inv = co_await std::move(looking);
  if (!inv) co_return inv.error();
  std::string reply = lookupReply(*inv);
  co_return reply;
}

asio::awaitable<Result<std::string>> enter(SessionPtr s, CommandPtr c, std::string did,
                                           std::string code, std::string card) {
  // The statement builder is given this digest of the normalized code, not the code itself.
  const control::Digest secret = control::sha256(code);
  // The statement needs the challenge and expiry of an open connection, so it is built by a
  // callback. The callback holds references to this coroutine's parameters and locals, which stay
  // alive while the coroutine is suspended in the exchange below. It must not be kept beyond that.
  SignedOp op{std::string(control::kOpEnter),
              [&](const control::Conn& k) {
                return control::enter(s->cfg().control, k.challenge, did, k.expiresAt, secret);
              },
              {{"card", card}}};
  auto exchange = signedExchange(s, c->ctx, did, std::move(op));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return answer.error();
  // Has to come before the loop, so that the host hears of the wait while it lasts.
  announceWaiting(s, c, answer->result);
  // The first answer doesn't settle an entry: the outcome arrives later as an event on the same
  // connection, which `answer` keeps open. Other events are skipped. There is no time limit here,
  // so the loop ends only with an outcome or with an error from `next`, which is given the
  // command's context.
  for (;;) {
    auto next = answer->conn->next(c->ctx);
    auto ev = co_await std::move(next);
    if (!ev) co_return ev.error();
    if (ev->name != control::kEventOutcome) continue;
    std::string reply =
        Writer().beginObject().key("outcome").string(ev->outcome).endObject().take();
    co_return reply;
  }
}

asio::awaitable<Result<std::string>> subnets(SessionPtr s, CommandPtr c, std::string did) {
  SignedOp op{std::string(control::kOpList),
              [&](const control::Conn& k) {
                return control::list(s->cfg().control, k.challenge, did, k.expiresAt);
              },
              {}};
  auto exchange = signedExchange(s, c->ctx, did, std::move(op));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return answer.error();
  Result<std::string> reply = subnetsReply(answer->result);
  co_return reply;
}

asio::awaitable<Result<std::string>> gone(SessionPtr s, CommandPtr c, std::string op,
                                          std::string did, std::string subnet) {
  // `op` is copied, not moved, because the callback reads it later through its reference. The
  // request and the signed statement thus name the same operation.
  SignedOp signedOp{op,
                    [&](const control::Conn& k) {
                      return control::gone(op, s->cfg().control, k.challenge, did, subnet,
                                           k.expiresAt);
                    },
                    {}};
  auto exchange = signedExchange(s, c->ctx, did, std::move(signedOp));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return answer.error();
  // An answer alone is not success: goneReply can still turn it into an error.
  Result<std::string> reply = goneReply(answer->result, subnet);
  co_return reply;
}

}  // namespace

// Runs `work` away from the actor and brings its end back as one posted step, since `finish`
// belongs to the actor. The captured `self` and `c` keep the session and the command alive until
// that step has run.
void Session::startWorker(const CommandPtr& c, asio::awaitable<Result<std::string>> work) {
  auto self = shared_from_this();
  asio::co_spawn(
      taskExecutor(), std::move(work), [self, c](std::exception_ptr e, Result<std::string> r) {
        std::optional<api::Error> err;
        // After an exception `r` holds no result of the work, so `e` is tested first and `r` is
        // left unread.
        if (e) {
          err = unreachable();
        } else if (!r) {
          err = mapped(r.error());
        }
        // `r` is dereferenced only when no error was set. On failure `finish` gets an empty result
        // beside the error.
        std::string result = err ? std::string() : std::move(*r);
        self->post([self, c, err, result = std::move(result)] { self->finish(c, result, err); });
      });
}

// `code` must be present as text in `line`, because it is dereferenced at once. A code that fails
// normalization is answered here, before a worker starts or a connection is opened.
void Session::opLookup(const CommandPtr& c, const Value& line) {
  const auto code = control::normalizeCode(*base::json::text(line.member("code")));
  if (!code.valid) return finish(c, {}, api::Error{"bad_invite", "", ""});
  startWorker(c, lookup(shared_from_this(), c, code.code));
}

void Session::opEnter(const CommandPtr& c, const Value& line) {
  const std::string did = *base::json::text(line.member("did"));
  const auto code = control::normalizeCode(*base::json::text(line.member("code")));
  if (!code.valid) return finish(c, {}, api::Error{"bad_invite", "", ""});
  // The card is passed on as the JSON text the host sent, without being decoded. It is copied into
  // a string because the worker runs on after this call has returned.
  startWorker(
      c, enter(shared_from_this(), c, did, code.code, std::string(line.member("card")->raw())));
}

void Session::opSubnets(const CommandPtr& c, const Value& line) {
  startWorker(c, subnets(shared_from_this(), c, *base::json::text(line.member("did"))));
}

void Session::opGone(const CommandPtr& c, const Value& line) {
  // Every command name other than "leave" is taken as a delete, so a further command routed here
  // needs its own case first.
  const std::string op(c->cmd == "leave" ? control::kOpLeave : control::kOpDelete);
  startWorker(c, gone(shared_from_this(), c, op, *base::json::text(line.member("did")),
                      *base::json::text(line.member("subnet"))));
}

}  // namespace session
