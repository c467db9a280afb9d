/*
 * Keeps subnets, invitations and pending entries in memory and answers the nodes' operations on
 * them. handle() picks the operation, and all but invite.lookup must first pass statement(), which
 * ties the request to the calling connection. The model sends nothing itself: it notes subnet
 * names in changed_ and deleted_ and joins by connection id in kept_, for the caller to collect
 * and act on. The admin methods change the same maps without a signed statement. There is no
 * locking, so calls must not overlap.
 */
#include "model.h"

#include <openssl/evp.h>

#include "base/base64.h"

namespace tools {

namespace {

using base::json::Value;
using base::json::Writer;

api::Error err(std::string code, std::string detail = {}) {
  return {std::move(code), std::move(detail), ""};
}

Reply fail(std::string code, std::string detail = {}) {
  return {"", err(std::move(code), std::move(detail))};
}

// A missing member, one of another type and an empty string all come back as "", so callers need a
// single empty() test to refuse the three.
std::string textOf(const Value& v, std::string_view name) {
  const Value* m = v.field(name);
  return m && m->kind() == base::json::Kind::String ? m->string() : std::string();
}

std::optional<std::uint64_t> uintOf(const Value& v, std::string_view name) {
  const Value* m = v.field(name);
  if (!m) return std::nullopt;
  auto n = base::json::toUint64(*m);
  if (!n) return std::nullopt;
  return *n;
}

// Invitations are filed under this digest, in unpadded base64url like the secret_hash a node
// sends, so lookup() and enter() compare hashes and never see the code itself.
std::string secretHash(std::string_view code) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(code.data(), code.size(), d, &n, EVP_sha256(), nullptr);
  return base::encodeBase64URL(std::span<const std::uint8_t>(d, 32));
}

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One DNS-style label of 1 to 63 characters: "lab" and "node-2" pass, while "Lab", "-a", "a-" and
// "a.b" do not.
bool isLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || !labelChar(s.front()) || !labelChar(s.back())) return false;
  for (char c : s) {
    if (!labelChar(c) && c != '-') return false;
  }
  return true;
}

// Leaves out the DID, so nodes learn only the address, key and name of their peers; dump() does
// show it.
void writeMember(Writer& w, const Member& m) {
  w.beginObject().key("address").string(m.address).key("key").string(m.key);
  w.key("name").string(m.name).endObject();
}

}  // namespace

std::string quoted(std::string_view s) { return Writer().string(s).take(); }

Model::Model(Options options, Clock now) : options_(std::move(options)), now_(std::move(now)) {}

Subnet& Model::create(const std::string& name, const std::string& owner) {
  Subnet& s = subnets_[name];
  s.name = name;
  s.owner = owner;
  s.block = nextBlock_++;
  return s;
}

api::Error Model::addSubnet(const std::string& name, const std::string& owner,
                            std::uint64_t deviceLimit) {
  if (!isLabel(name)) return err("bad_request", "subnet");
  if (subnets_.count(name)) return err("subnet_exists");
  // A limit of 0 asks for the default of 16.
  create(name, owner).deviceLimit = deviceLimit ? deviceLimit : 16;
  return {};
}

api::Error Model::addInvite(const std::string& code, const std::string& subnet,
                            const std::string& inviter, std::uint64_t exp, const std::string& card,
                            const std::string& invite) {
  const std::string hash = secretHash(code);
  // A ready-made invitation is stored word for word, so inviter, exp and card are ignored. Either
  // way a second call with the same code replaces the first.
  if (!invite.empty()) {
    invites_[hash] = {subnet, invite};
    return {};
  }
  Writer w;
  w.beginObject();
  // The card goes in as raw JSON and must already be encoded; it is not quoted here.
  if (!card.empty()) w.key("card").raw(card);
  w.key("relay").string(options_.address);
  w.key("statement").beginObject();
  w.key("exp").number(exp).key("inviter").string(inviter).key("nonce").string("bm9uY2U");
  w.key("secret_hash").string(hash).key("subnet").string(subnet);
  w.key("v").string("orna-subnet-invite/2").endObject();
  w.key("subnet").string(subnet).key("v").string("invite/2").endObject();
  invites_[hash] = {subnet, w.take()};
  return {};
}

// Returns a copy of the statement, or nullopt with the first mismatch in e. The order decides what
// is reported: a statement with both a wrong control address and a stale challenge is refused for
// "control". The proof and grant are looked at last, and only for being present.
std::optional<Value> Model::statement(const Caller& c, const Value& request, std::string_view tag,
                                      api::Error& e) const {
  const Value* s = request.field("statement");
  if (!s || s->kind() != base::json::Kind::Object) {
    e = err("bad_statement", "statement");
    return std::nullopt;
  }
  if (textOf(*s, "v") != tag) {
    e = err("bad_statement", "v");
  } else if (textOf(*s, "control") != options_.address) {
    e = err("bad_statement", "control");
  } else if (textOf(*s, "challenge") != c.challenge) {
    e = err("bad_statement", "challenge");
  } else if (uintOf(*s, "exp") != c.expiresAt) {
    e = err("bad_statement", "exp");
  } else if (textOf(*s, "did").empty()) {
    e = err("bad_statement", "did");
  } else if (textOf(request, "proof").empty() || textOf(request, "grant").empty()) {
    e = err("bad_proof");
  } else {
    return *s;
  }
  return std::nullopt;
}

Reply Model::handle(const Caller& c, const std::string& op, const Value& request) {
  if (op == "invite.lookup") return lookup(request);
  if (op == "invite.enter") return enter(c, request);
  if (op == "subnet.join") return join(c, request);
  if (op == "subnet.list") return list(c, request);
  if (op == "subnet.leave" || op == "subnet.delete") return gone(c, op, request);
  return fail("unknown_op", op);
}

Reply Model::lookup(const Value& request) {
  auto it = invites_.find(textOf(request, "secret_hash"));
  if (it == invites_.end()) return fail("invite_not_found");
  // The invitation is already JSON text; passing it through a string writer would turn the object
  // into a quoted string.
  return {"{\"invite\":" + it->second.second + "}", std::nullopt};
}

Reply Model::enter(const Caller& c, const Value& request) {
  api::Error e;
  auto s = statement(c, request, "orna-subnet-enter/1", e);
  if (!s) return {"", e};
  auto it = invites_.find(textOf(*s, "secret_hash"));
  if (it == invites_.end()) return fail("invite_not_found");
  if (!request.field("card")) return fail("bad_request", "card");
  // Entering makes nobody a member; it only records who asked for which subnet. The connection id
  // is the key, so a second enter on the same connection replaces the first.
  entries_[c.id] = {textOf(*s, "did"), it->second.first};
  return {Writer().beginObject().key("exp").number(now_() + options_.entryLife).endObject().take(),
          std::nullopt};
}

// An unusable label becomes a numbered one: a third device calling itself "My PC" is named node3.
// A taken one gets a suffix: a second "alpha" in a subnet of one becomes alpha-2. The returned
// reference points into the members vector and holds only until that vector next changes.
Member& Model::add(Subnet& subnet, const std::string& did, std::string label,
                   const std::string& key) {
  if (!isLabel(label)) label = "node" + std::to_string(subnet.members.size() + 1);
  for (const auto& m : subnet.members) {
    if (m.name == label) label += "-" + std::to_string(subnet.members.size() + 1);
  }
  subnet.members.push_back({did, label, nextAddress(subnet), key});
  return subnet.members.back();
}

// Starting from 1 gives the first member .2. With members at .2 and .5 the result is .6: gaps are
// not filled.
std::string Model::nextAddress(const Subnet& subnet) {
  int host = 1;
  for (const auto& m : subnet.members) {
    host = std::max(host, std::stoi(m.address.substr(m.address.rfind('.') + 1)));
  }
  return "10.77." + std::to_string(subnet.block) + "." + std::to_string(host + 1);
}

// The member's own address counts towards the highest, so the new one always differs: a lone
// member at .2 moves to .3.
api::Error Model::moveMember(const std::string& subnet, const std::string& key) {
  auto it = subnets_.find(subnet);
  if (it == subnets_.end()) return err("subnet_not_found");
  for (auto& m : it->second.members) {
    if (m.key != key) continue;
    m.address = nextAddress(it->second);
    changed_.insert(subnet);
    return {};
  }
  return err("member_not_found");
}

// Call it after the members have been erased, since it drops the joins whose key it no longer
// finds in the list. Joins of other subnets stay.
void Model::forgetGone(const Subnet& subnet) {
  std::erase_if(kept_, [&](const auto& k) {
    if (k.second.first != subnet.name) return false;
    for (const auto& m : subnet.members) {
      if (m.key == k.second.second) return false;
    }
    return true;
  });
}

api::Error Model::setTicketLife(const std::string& subnet, std::uint64_t seconds) {
  if (subnet.empty()) {
    options_.ticketLife = seconds;
    return {};
  }
  auto it = subnets_.find(subnet);
  if (it == subnets_.end()) return err("subnet_not_found");
  // Zero puts the subnet back on the server-wide lifetime, because admission() reads 0 as unset.
  it->second.ticketLife = seconds;
  return {};
}

api::Error Model::remove(const std::string& subnet, const std::string& key,
                         const std::string& did) {
  auto it = subnets_.find(subnet);
  if (it == subnets_.end()) return err("subnet_not_found");
  const auto before = it->second.members.size();
  // A key takes precedence: did is used only when key is empty. If nothing matched, the size is
  // unchanged and the subnet is not marked as changed.
  std::erase_if(it->second.members,
                [&](const Member& m) { return key.empty() ? m.did == did : m.key == key; });
  if (it->second.members.size() == before) return err("not_member");
  forgetGone(it->second);
  changed_.insert(subnet);
  return {};
}

// Works in two steps, from the DID to its keys and from the keys to connections. With both
// arguments given the result covers both. The keys of a DID come from current membership, so ask
// before remove(): afterwards its devices can no longer be found this way.
std::vector<std::uint64_t> Model::keptOf(const std::string& key, const std::string& did) const {
  std::set<std::string> keys;
  if (!key.empty()) keys.insert(key);
  for (const auto& [name, subnet] : subnets_) {
    for (const auto& m : subnet.members) {
      if (!did.empty() && m.did == did) keys.insert(m.key);
    }
  }
  std::vector<std::uint64_t> ids;
  for (const auto& [id, k] : kept_) {
    if (keys.count(k.second)) ids.push_back(id);
  }
  return ids;
}

api::Error Model::addMember(const std::string& subnet, const std::string& did,
                            const std::string& name, const std::string& key) {
  auto it = subnets_.find(subnet);
  if (it == subnets_.end()) return err("subnet_not_found");
  add(it->second, did, name, key);
  changed_.insert(subnet);
  return {};
}

// Joining an unknown subnet creates it with the caller's DID as owner. A device is recognised by
// its key: when it joins again it gets its old name and address, and the subnet is not marked as
// changed.
Reply Model::join(const Caller& c, const Value& request) {
  api::Error e;
  auto s = statement(c, request, "orna-subnet-join/1", e);
  if (!s) return {"", e};
  const std::string did = textOf(*s, "did"), name = textOf(*s, "subnet"), key = textOf(*s, "key");
  if (!isLabel(name)) return fail("bad_statement", "subnet");
  if (key.empty()) return fail("bad_statement", "key");
  auto it = subnets_.find(name);
  Subnet& subnet = it != subnets_.end() ? it->second : create(name, did);
  Member* node = nullptr;
  for (auto& m : subnet.members) {
    if (m.key == key) node = &m;
  }
  if (!node) {
    // Only new keys count against the limit, so a device that is already a member can rejoin a
    // full subnet.
    if (subnet.members.size() >= subnet.deviceLimit) return fail("device_limit");
    add(subnet, did, textOf(*s, "hostname"), key);
    // Taken after add(), because growing the vector may move every member.
    node = &subnet.members.back();
    changed_.insert(name);
  }
  // A connection holds one kept join; a later join on it replaces this one.
  kept_[c.id] = {name, key};
  return {admission(subnet, *node), std::nullopt};
}

std::string Model::admission(const Subnet& s, const Member& node) const {
  Writer w;
  w.beginObject().key("node");
  writeMember(w, node);
  w.key("peers").beginArray();
  for (const auto& m : s.members) {
    // The node is described under "node" already, so it is left out of its own peers.
    if (m.key != node.key) writeMember(w, m);
  }
  w.endArray();
  w.key("relay").string(options_.relay).key("stun").string(options_.stun);
  w.key("subnet").beginObject().key("device_limit").number(s.deviceLimit);
  w.key("name").string(s.name).key("network").string(s.network());
  w.key("owner").string(s.owner).endObject();
  // The relay admits by the ticket's subnet, key and expiry (tools/relay-server).
  const std::uint64_t life = s.ticketLife ? s.ticketLife : options_.ticketLife;
  w.key("ticket").beginObject().key("body").beginObject();
  // With the clock at 1000 and the default life of 3600 the ticket expires at 4600; a subnet
  // lifetime of 60 makes it 1060.
  w.key("exp").number(now_() + life).key("key").string(node.key);
  w.key("subnet").string(s.name).endObject();
  w.key("sig").string("c2lnbmVkIGJ5IHRoZSB0ZXN0IHNlcnZlcg").endObject();
  w.endObject();
  return w.take();
}

// An unknown or deleted subnet gives an event with an empty peers array, not an error.
std::string Model::peersEvent(const std::string& subnet, const std::string& ownKey) const {
  Writer w;
  w.beginObject().key("event").string("peers").key("peers").beginArray();
  if (auto it = subnets_.find(subnet); it != subnets_.end()) {
    for (const auto& m : it->second.members) {
      if (m.key != ownKey) writeMember(w, m);
    }
  }
  w.endArray().key("v").string("subnet-control/4").endObject();
  return w.take();
}

Reply Model::list(const Caller& c, const Value& request) {
  api::Error e;
  auto s = statement(c, request, "orna-subnet-list/1", e);
  if (!s) return {"", e};
  const std::string did = textOf(*s, "did");
  Writer w;
  w.beginObject().key("subnets").beginArray();
  for (const auto& [name, subnet] : subnets_) {
    // An owner sees the subnet even with no device of their own in it.
    bool member = subnet.owner == did;
    for (const auto& m : subnet.members) member |= m.did == did;
    if (!member) continue;
    w.beginObject().key("device_limit").number(subnet.deviceLimit).key("name").string(name);
    w.key("owner").string(subnet.owner).endObject();
  }
  w.endArray().endObject();
  return {w.take(), std::nullopt};
}

Reply Model::gone(const Caller& c, const std::string& op, const Value& request) {
  const bool leave = op == "subnet.leave";
  api::Error e;
  auto s = statement(c, request, leave ? "orna-subnet-leave/1" : "orna-subnet-delete/1", e);
  if (!s) return {"", e};
  const std::string did = textOf(*s, "did"), name = textOf(*s, "subnet");
  auto it = subnets_.find(name);
  if (it == subnets_.end()) return fail("subnet_not_found");
  Subnet& subnet = it->second;
  if (leave) {
    const auto before = subnet.members.size();
    // Leaving goes by DID, so it takes out every device of that DID in the subnet, not just the
    // one that asked.
    std::erase_if(subnet.members, [&](const Member& m) { return m.did == did; });
    if (subnet.members.size() == before) return fail("not_member");
    forgetGone(subnet);
    changed_.insert(name);
  } else {
    if (subnet.owner != did) return fail("not_owner");
    // This destroys what `subnet` refers to, so the reply below is built from name, a copy taken
    // from the statement.
    subnets_.erase(it);
    deleted_.insert(name);
  }
  return {Writer().beginObject().key("subnet").string(name).endObject().take(), std::nullopt};
}

std::string Model::dump() const {
  Writer w;
  w.beginObject().key("subnets").beginArray();
  for (const auto& [name, s] : subnets_) {
    w.beginObject().key("members").beginArray();
    for (const auto& m : s.members) {
      w.beginObject().key("address").string(m.address).key("did").string(m.did);
      w.key("key").string(m.key).key("name").string(m.name).endObject();
    }
    w.endArray().key("name").string(name).key("network").string(s.network());
    w.key("owner").string(s.owner).endObject();
  }
  // Entries and kept joins are given as counts only, without their contents.
  w.endArray().key("entries").number(static_cast<std::uint64_t>(entries_.size()));
  w.key("kept").number(static_cast<std::uint64_t>(kept_.size())).endObject();
  return w.take();
}

}  // namespace tools
