// Command lines: the envelope checks, the command table and its dispatch checks.
#include <array>
#include <charconv>

#include "session/session.h"

namespace session {

namespace {

enum class Check { Text, Present, Integer, Network };

struct MemberCheck {
  std::string_view name;
  Check check;
};

// An IPv4 prefix of length 24 with the host bits zero, such as 10.1.2.0/24.
bool isNetwork24(std::string_view s) {
  constexpr std::string_view kSuffix = "/24";
  if (s.size() <= kSuffix.size() || s.substr(s.size() - kSuffix.size()) != kSuffix) return false;
  s.remove_suffix(kSuffix.size());
  std::array<unsigned, 4> octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const auto dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const auto part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), octets[i]);
    if (ec != std::errc() || end != part.data() + part.size() || octets[i] > 255) return false;
    s.remove_prefix(std::min(s.size(), dot + 1));
  }
  return octets[3] == 0;
}

bool passes(Check check, const base::json::Value* v) {
  switch (check) {
    case Check::Text:
      return base::json::text(v).has_value();
    case Check::Present:
      return v != nullptr;
    case Check::Integer:
      return v && v->kind() == base::json::Kind::Number && base::json::toInt64(*v).ok();
    case Check::Network: {
      auto t = base::json::text(v);
      return t && isNetwork24(*t);
    }
  }
  return false;
}

}  // namespace

struct Session::CommandSpec {
  std::string_view name;
  // Members a line may carry besides "id" and "cmd".
  std::initializer_list<std::string_view> members;
  // Checked after registration, in this order.
  std::initializer_list<MemberCheck> checks;
  Op op;
};

const Session::CommandSpec* Session::findCommand(std::string_view name) {
  static const CommandSpec table[] = {
      {"connect",
       {"did", "subnet", "network"},
       {{"did", Check::Text}, {"subnet", Check::Text}, {"network", Check::Network}},
       &Session::opConnect},
      {"disconnect", {}, {}, &Session::opDisconnect},
      {"state", {}, {}, &Session::opState},
      {"filter", {"incoming", "tcp"}, {}, &Session::opFilter},
      {"expose", {"port"}, {}, &Session::opExpose},
      {"unexpose", {"port"}, {}, &Session::opUnexpose},
      {"subnets", {"did"}, {{"did", Check::Text}}, &Session::opSubnets},
      {"leave",
       {"did", "subnet"},
       {{"did", Check::Text}, {"subnet", Check::Text}},
       &Session::opGone},
      {"delete",
       {"did", "subnet"},
       {{"did", Check::Text}, {"subnet", Check::Text}},
       &Session::opGone},
      {"lookup", {"code"}, {{"code", Check::Text}}, &Session::opLookup},
      {"enter",
       {"did", "code", "card"},
       {{"did", Check::Text}, {"code", Check::Text}, {"card", Check::Present}},
       &Session::opEnter},
      {"cancel", {"target"}, {{"target", Check::Integer}}, &Session::opCancel},
      {"fetch", {"url", "method", "headers", "body"}, {}, &Session::opFetch},
      {"stream", {"url", "method", "headers", "length"}, {}, &Session::opStream},
      {"write", {"target", "bytes"}, {}, &Session::opWrite},
      {"signed", {"sign", "proof", "grant", "bundle"}, {}, &Session::opSigned},
      {"refuse", {"sign"}, {}, &Session::opRefuse},
  };
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void Session::fail(std::int64_t id, const api::Error& e) {
  base::json::Writer w;
  w.beginObject().key("error");
  e.write(w);
  if (id > 0) w.key("id").number(id);
  w.endObject();
  sendThen(w.take());
}

void Session::handle(const std::string& line) {
  auto doc = base::json::parse(line);
  if (!doc || (doc->kind() != base::json::Kind::Object && !doc->isNull())) {
    return fail(0, api::badRequest("json"));
  }
  const base::json::Value& msg = *doc;

  const auto* idValue = msg.member("id");
  auto id =
      idValue ? base::json::toInt64(*idValue) : base::Result<std::int64_t>(base::Error("missing"));
  if (!id || *id < 1 || running_.count(*id)) return fail(0, api::badRequest("id"));

  const auto* cmdValue = msg.member("cmd");
  auto name = cmdValue ? base::json::toString(*cmdValue) : base::Result<std::string>(std::string());
  const CommandSpec* spec = name ? findCommand(*name) : nullptr;
  if (!spec) return fail(*id, api::badRequest("cmd"));

  for (const auto& m : msg.members()) {
    if (m.name == "id" || m.name == "cmd") continue;
    bool allowed = false;
    for (auto allowedName : spec->members) {
      // "network" belongs to "connect" in system mode only.
      if (allowedName == m.name && (m.name != "network" || mode_ == Mode::System)) allowed = true;
    }
    if (!allowed) return fail(*id, api::badRequest(m.name));
  }

  auto c = std::make_shared<Command>();
  c->id = *id;
  c->cmd = *name;
  running_.emplace(c->id, c);
  if (!checkAtDispatch(*spec, c, msg)) return;
  (this->*spec->op)(c, msg);
}

bool Session::checkAtDispatch(const CommandSpec& spec, const CommandPtr& c,
                              const base::json::Value& line) {
  for (const auto& mc : spec.checks) {
    if (mc.name == "network" && mode_ != Mode::System) continue;
    if (!passes(mc.check, line.member(mc.name))) {
      finish(c, {}, api::badRequest(std::string(mc.name)));
      return false;
    }
  }
  return true;
}

void Session::opState(const CommandPtr& c, const base::json::Value&) {
  base::json::Writer w;
  state_.write(w);
  finish(c, w.take(), std::nullopt);
}

void Session::opCancel(const CommandPtr& c, const base::json::Value& line) {
  const auto target = base::json::toInt64(*line.member("target"));
  auto it = running_.find(*target);
  if (it == running_.end() || it->second == c || it->second->cmd == "write") {
    return finish(c, {}, api::badRequest("target"));
  }
  const CommandPtr victim = it->second;
  if (live_ && live_->pending == victim) {
    // A "connect" still bringing its connection up: the teardown answers it,
    // then "idle", then this command.
    return teardown([this, c] {
      setState(State{});
      finish(c, {}, std::nullopt);
    });
  }
  victim->cancel();
  finish(victim, {}, api::cancelled());
  finish(c, {}, std::nullopt);
}

}  // namespace session
