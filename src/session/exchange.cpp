// Signed operations on a control connection of their own.
#include "session/exchange.h"

#include "base/json.h"
#include "session/session.h"

namespace session {

namespace {

std::string quoted(std::string_view s) { return base::json::Writer().string(s).take(); }

control::Body signedBody(const control::Statement& st, const Session::Signature& sig,
                         control::Body extra) {
  extra["statement"] = st.json();
  extra["proof"] = quoted(sig.proof);
  extra["grant"] = quoted(sig.grant);
  if (!sig.bundle.empty()) extra["bundle"] = quoted(sig.bundle);
  return extra;
}

}  // namespace

api::Error unreachable() { return {"control_unreachable", "", ""}; }

api::Error mapped(const base::Error& e) {
  const api::Error* rec = api::recordOf(e);
  return rec ? *rec : unreachable();
}

asio::awaitable<base::Result<ConnPtr>> openConn(std::shared_ptr<Session> s, base::Context ctx) {
  auto dial = control::dial(ctx, s->cfg().control);
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn.error();
  ConnPtr owned(new control::Conn(std::move(*conn)), [](control::Conn* k) {
    k->close();
    delete k;
  });
  co_return owned;
}

asio::awaitable<base::Result<Answer>> signedExchange(std::shared_ptr<Session> s, base::Context ctx,
                                                     std::string did, SignedOp op) {
  auto opening = openConn(s, ctx);
  auto conn = co_await std::move(opening);
  if (!conn) co_return conn.error();
  auto st = op.build(**conn);
  if (!st) co_return st.error();
  auto signing = s->sign(ctx, did, *st);
  auto sig = co_await std::move(signing);
  if (!sig) co_return sig.error();
  auto request = (*conn)->request(ctx, op.op, signedBody(*st, *sig, std::move(op.extra)));
  auto result = co_await std::move(request);
  if (!result) co_return result.error();
  Answer answer{std::move(*conn), std::move(*result)};
  co_return answer;
}

}  // namespace session
