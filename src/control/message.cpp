/*
 * Turns the text of one control message into a Challenge, or into an event, a response or nothing,
 * without touching a socket. The members are decoded first, then the version tag is compared, and
 * only then does parse choose the kind. Decoding failures are plain errors, while a wrong version
 * or an error sent by the server carries an api record, so a caller can tell them apart.
 */
#include "control/message.h"

#include "control/decode.h"
#include "control/protocol.h"

namespace control {

namespace {

using base::Error;
using base::Result;
using base::json::Kind;
using base::json::Value;

Result<api::Error> decodeError(const Value& v) {
  if (v.kind() != Kind::Object) return Error("json: error is not an object");
  api::Error e;
  // The pairs point into e, so one loop fills all three members and stops at the first that fails
  // to decode.
  for (auto [name, out] : {std::pair{"code", &e.code}, {"detail", &e.detail}, {"from", &e.from}}) {
    auto s = decode::text(v, name);
    if (!s) return s.error();
    *out = std::move(*s);
  }
  return e;
}

// The version check shared by the challenge and every later message.
Error checkVersion(const Value& msg) {
  // An absent v decodes as an empty text and so counts as a wrong version, while a v that is a
  // number is a decoding error.
  auto v = decode::text(msg, "v");
  if (!v) return v.error();
  if (*v != kVersion) return wrongVersion();
  return Error();
}

}  // namespace

Error wrongVersion() { return api::toError({"control_unreachable", "v", ""}); }

std::string addressText(const std::optional<boost::asio::ip::address>& a) {
  return a ? a->to_string() : std::string();
}

Result<Peer> decodePeer(const Value& v) {
  if (!v.isNull() && v.kind() != Kind::Object) return Error("json: peer is not an object");
  Peer p;
  auto name = decode::text(v, "name");
  auto address = decode::text(v, "address");
  auto key = decode::text(v, "key");
  if (!name) return name.error();
  if (!address) return address.error();
  if (!key) return key.error();
  p.name = std::move(*name);
  p.key = std::move(*key);
  if (!address->empty()) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(*address, ec);
    if (ec) return Error("ParseAddr(" + *address + "): unable to parse IP");
    p.address = a;
  }
  return p;
}

Result<std::vector<Peer>> decodePeers(const Value* v) {
  std::vector<Peer> peers;
  if (!v || v->isNull()) return peers;
  if (v->kind() != Kind::Array) return Error("json: peers is not an array");
  peers.reserve(v->items().size());
  for (const Value& item : v->items()) {
    auto p = decodePeer(item);
    if (!p) return p.error();
    peers.push_back(std::move(*p));
  }
  return peers;
}

Result<Challenge> parseChallenge(std::string_view text) {
  auto msg = decode::object(text);
  if (!msg) return msg.error();
  auto challenge = decode::text(*msg, "challenge");
  if (!challenge) return challenge.error();
  auto expires = decode::uint(*msg, "expires_at");
  if (!expires) return expires.error();
  // The version is compared before the base64 is decoded, so a message of another version reports
  // that and not a malformed challenge.
  if (Error e = checkVersion(*msg)) return e;
  auto bytes = base::unb64(*challenge);
  if (!bytes) return Error("challenge: not base64url");
  return Challenge{std::move(*bytes), *expires};
}

Result<Message> parse(std::string_view text) {
  auto msg = decode::object(text);
  if (!msg) return msg.error();
  // Every member is decoded before any is used, as a record decoder would.
  auto event = decode::text(*msg, "event");
  if (!event) return event.error();
  std::optional<api::Error> error;
  if (const Value* e = msg->field("error"); e && !e->isNull()) {
    auto decoded = decodeError(*e);
    if (!decoded) return decoded.error();
    error = std::move(*decoded);
  }
  // Peers and outcome are decoded whatever the event is, so a peers member that is an object fails
  // even a response.
  auto peers = decodePeers(msg->field("peers"));
  if (!peers) return peers.error();
  auto outcome = decode::text(*msg, "outcome");
  if (!outcome) return outcome.error();
  if (Error e = checkVersion(*msg)) return e;

  Message m;
  // The order of these branches sets the precedence: a named event wins over an error, and an
  // error over a result.
  if (*event == kEventPeers) {
    m.kind = Message::Kind::Event;
    m.event = {std::string(kEventPeers), std::move(*peers), {}};
  } else if (*event == kEventOutcome) {
    m.kind = Message::Kind::Event;
    m.event = {std::string(kEventOutcome), {}, std::move(*outcome)};
  } else if (!event->empty()) {
    m.kind = Message::Kind::Nothing;
  } else if (error) {
    // Overwrites whatever origin the server wrote, so "elsewhere" becomes "control".
    error->from = "control";
    return api::toError(*error);
  } else {
    m.kind = Message::Kind::Response;
    m.result = decode::raw(*msg, "result");
  }
  return m;
}

}  // namespace control
