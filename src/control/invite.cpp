/*
 * Looks up an invitation by its code and accepts the server's answer only if it fits what the
 * caller asked for. `lookup` sends the SHA-256 of the code, not the code itself, and hands the
 * answer to `readInvitation`. That decodes all the records first, then compares them, and last
 * rebuilds the invite and card statements to compute their hashes. A member of the wrong kind
 * gives a decoding error, while well-formed content that does not match gives "bad_invite".
 */
#include "control/invite.h"

#include <chrono>

#include "base/api_error.h"
#include "base/json.h"
#include "control/decode.h"
#include "control/names.h"
#include "control/protocol.h"

namespace control {

namespace {

using base::Error;
using base::Result;
using base::json::Value;

Error badInvite() { return api::toError({"bad_invite", "", ""}); }

// The fields as they stand in the JSON: secretHash and nonce are still base64url text and are
// decoded later.
struct InviteStatement {
  std::string v, inviter, subnet, secretHash, nonce;
  std::uint64_t exp = 0;
};

struct Card {
  std::string v, did, name, avatar;
  std::uint64_t issuedAt = 0;
};

// Decodes the text members `names` of `record` into `out`, in order.
Error texts(const Value& record, std::initializer_list<std::pair<const char*, std::string*>> out) {
  // Stops at the first member of the wrong kind; targets before it are already written. An absent
  // member gives an empty string, which the later comparisons have to catch.
  for (auto [name, target] : out) {
    auto s = decode::text(record, name);
    if (!s) return s.error();
    *target = std::move(*s);
  }
  return Error();
}

Result<InviteStatement> decodeStatement(const Value& invite) {
  auto st = decode::object(invite, "statement");
  if (!st) return st.error();
  InviteStatement s;
  if (Error e = texts(*st, {{"v", &s.v},
                            {"inviter", &s.inviter},
                            {"subnet", &s.subnet},
                            {"secret_hash", &s.secretHash},
                            {"nonce", &s.nonce}})) {
    return e;
  }
  auto exp = decode::uint(*st, "exp");
  if (!exp) return exp.error();
  s.exp = *exp;
  return s;
}

// Has three outcomes: an error, success without a card when it is absent or null, and success with
// one.
Result<std::optional<Card>> decodeCard(const Value& invite) {
  const Value* card = invite.field("card");
  if (!card || card->isNull()) return std::optional<Card>();
  if (card->kind() != base::json::Kind::Object) return Error("json: card is not an object");
  auto st = decode::object(*card, "statement");
  if (!st) return st.error();
  Card c;
  if (Error e =
          texts(*st, {{"v", &c.v}, {"did", &c.did}, {"name", &c.name}, {"avatar", &c.avatar}})) {
    return e;
  }
  auto issued = decode::uint(*st, "issued_at");
  if (!issued) return issued.error();
  c.issuedAt = *issued;
  return std::optional<Card>(std::move(c));
}

}  // namespace

std::uint64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<Invitation> readInvitation(std::string_view result, std::string_view control,
                                  const Digest& secretHash, std::uint64_t now) {
  auto outer = decode::object(result);
  if (!outer) return outer.error();
  auto invite = decode::object(decode::raw(*outer, "invite"));
  if (!invite) return invite.error();
  std::string v, subnet, relay;
  if (Error e = texts(*invite, {{"v", &v}, {"subnet", &subnet}, {"relay", &relay}})) return e;
  auto st = decodeStatement(*invite);
  if (!st) return st.error();
  auto card = decodeCard(*invite);
  if (!card) return card.error();

  // The subnet stands both outside and inside the statement and the two must agree. The relay must
  // equal `control` as text, so another spelling of the same address is refused.
  if (v != kInviteVersion || st->v != kTagInvite || !isSubnetName(subnet) || subnet != st->subnet ||
      relay != control) {
    return badInvite();
  }
  auto hash = base::unb64(st->secretHash);
  // The size is tested first, because std::equal reads as many bytes of secretHash as `hash` has.
  // Without it a short hash could match on its first bytes alone.
  if (!hash || hash->size() != kDigestSize ||
      !std::equal(hash->begin(), hash->end(), secretHash.begin())) {
    return badInvite();
  }
  // The expiry second itself is already too late: with exp 100, a `now` of 99 passes and 100
  // fails. This comes after the comparisons, so a foreign invitation reports "bad_invite" even
  // when it has expired too.
  if (now >= st->exp) return api::toError({"invite_expired", "", ""});
  auto nonce = base::unb64(st->nonce);
  if (!nonce) return badInvite();

  // Built again from the decoded values, so the hash covers the statement's fields and not the
  // server's JSON text.
  Statement s;
  s.text("v", std::string(kTagInvite)).text("inviter", st->inviter).text("subnet", st->subnet);
  s.bytes("secret_hash", std::move(*hash)).uint("exp", st->exp).bytes("nonce", std::move(*nonce));
  Invitation inv{std::string(invite->raw()), subnet, s.hash(), std::nullopt};
  // Without a card the invitation is complete, and cardHash stays empty.
  if (!*card) return inv;

  const Card& c = **card;
  // The card must belong to the inviter named in the statement; a card of some other did fails the
  // whole invitation.
  if (c.v != kTagCard || c.did != st->inviter) return badInvite();
  Statement cs;
  cs.text("v", std::string(kTagCard)).text("did", c.did).text("name", c.name);
  // An empty avatar is left out, so it hashes the same as an absent one.
  if (!c.avatar.empty()) {
    auto avatar = base::unb64(c.avatar);
    if (!avatar || avatar->size() != kHashSize) return badInvite();
    cs.bytes("avatar", std::move(*avatar));
  }
  cs.uint("issued_at", c.issuedAt);
  inv.cardHash = cs.hash();
  return inv;
}

asio::awaitable<Result<Invitation>> lookup(base::Context ctx, Conn& conn, std::string control,
                                           std::string code, UnixClock now) {
  // The same digest is sent as the search key and later compared with the hash in the answer.
  const Digest secret = sha256(code);
  Body body{{"secret_hash", base::json::Writer().string(base::encodeBase64URL(secret)).take()}};
  auto request = conn.request(ctx, std::string(kOpLookup), std::move(body));
  auto result = co_await std::move(request);
  if (!result) co_return result.error();
  // The clock is read after the answer has arrived, so an invitation that expires during the wait
  // is refused.
  Result<Invitation> inv = readInvitation(*result, control, secret, now());
  co_return inv;
}

}  // namespace control
