#include "control/admission.h"

#include <set>

#include "base/api_error.h"
#include "control/address.h"
#include "control/decode.h"
#include "control/names.h"
#include "control/protocol.h"

namespace control {

namespace {

using base::Error;
using base::Result;
using base::json::Value;

Error bad(std::string detail) { return api::toError({"bad_admission", std::move(detail), ""}); }

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() == 1 || s[0] != '0';
}

Result<Subnet> decodeSubnet(const Value& admission) {
  auto v = decode::object(admission, "subnet");
  if (!v) return v.error();
  Subnet s;
  auto name = decode::text(*v, "name");
  auto owner = decode::text(*v, "owner");
  auto limit = decode::uint(*v, "device_limit");
  auto network = decode::text(*v, "network");
  if (!name) return name.error();
  if (!owner) return owner.error();
  if (!limit) return limit.error();
  if (!network) return network.error();
  auto prefix = parsePrefix(*network);
  if (!prefix) return prefix.error();
  return Subnet{std::move(*name), std::move(*owner), *limit, *prefix};
}

// Whether a peer's key text decodes to exactly 32 bytes.
bool keyOK(std::string_view key) {
  auto k = base::unb64(key);
  return k && k->size() == kKeySize;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

}  // namespace

Result<Prefix> parsePrefix(std::string_view text) {
  if (text.empty()) return Prefix{};
  const auto slash = text.find('/');
  const auto bits = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (!allDigits(bits)) return Error("netip.ParsePrefix(\"" + std::string(text) + "\"): bad bits");
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  const int n = std::stoi(std::string(bits));
  if (ec || (a.is_v6() && a.to_v6().scope_id() != 0) || n > (a.is_v4() ? 32 : 128)) {
    return Error("netip.ParsePrefix(\"" + std::string(text) + "\"): bad prefix");
  }
  return Prefix{a, n};
}

bool Prefix::contains(const std::optional<boost::asio::ip::address>& a) const {
  if (!valid() || !a || a->is_v4() != address.is_v4()) return false;
  const auto x = a->is_v4() ? a->to_v4().to_bytes().size() : 16;
  std::array<std::uint8_t, 16> p{}, q{};
  if (a->is_v4()) {
    const auto pa = address.to_v4().to_bytes(), qa = a->to_v4().to_bytes();
    std::copy(pa.begin(), pa.end(), p.begin());
    std::copy(qa.begin(), qa.end(), q.begin());
  } else {
    p = address.to_v6().to_bytes();
    q = a->to_v6().to_bytes();
  }
  for (std::size_t i = 0; i < x; ++i) {
    const int keep = std::clamp(bits - static_cast<int>(8 * i), 0, 8);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff00 >> keep);
    if ((p[i] ^ q[i]) & mask) return false;
  }
  return true;
}

std::string Prefix::text() const {
  return valid() ? address.to_string() + "/" + std::to_string(bits) : std::string();
}

Result<Admission> parseAdmission(std::string_view raw) {
  auto v = decode::object(raw);
  if (!v) return v.error();
  Admission a;
  auto subnet = decodeSubnet(*v);
  if (!subnet) return subnet.error();
  a.subnet = std::move(*subnet);
  auto node = decodePeer(v->field("node") ? *v->field("node") : Value());
  if (!node) return node.error();
  a.node = std::move(*node);
  auto peers = decodePeers(v->field("peers"));
  if (!peers) return peers.error();
  a.peers = std::move(*peers);
  auto relay = decode::text(*v, "relay");
  auto stun = decode::text(*v, "stun");
  if (!relay) return relay.error();
  if (!stun) return stun.error();
  a.relay = std::move(*relay);
  a.stun = std::move(*stun);
  a.ticket = decode::raw(*v, "ticket");

  auto ticket = decode::object(a.ticket);
  if (!ticket) return bad("ticket");
  auto body = decode::object(*ticket, "body");
  if (!body) return bad("ticket");
  auto exp = decode::uint(*body, "exp");
  if (!exp) return bad("ticket");
  a.ticketExp = *exp;
  return a;
}

Error Admission::check(std::span<const std::uint8_t> publicKey, std::string_view subnetName) const {
  if (!relayURLOK(relay)) return bad("relay");
  if (!stunOK(stun)) return bad("stun");
  if (subnet.name != subnetName || !isSubnetName(subnet.name)) return bad("subnet");
  if (!subnet.network.valid() || !subnet.network.address.is_v4() || subnet.network.bits != 24) {
    return bad("network");
  }
  auto own = base::unb64(node.key);
  if (!subnet.network.contains(node.address) || !isSubnetName(node.name) || !own ||
      own->size() != kKeySize ||
      !std::equal(own->begin(), own->end(), publicKey.begin(), publicKey.end())) {
    return bad("node");
  }
  std::set<std::string> names{node.name}, keys{node.key}, addresses{addressText(node.address)};
  for (const Peer& p : peers) {
    if (!keyOK(p.key) || !subnet.network.contains(p.address) || !isSubnetName(p.name) ||
        !names.insert(p.name).second || !addresses.insert(addressText(p.address)).second ||
        !keys.insert(p.key).second) {
      return bad("peers");
    }
  }
  return Error();
}

std::string Admission::hello() const {
  return "{\"v\":\"" + std::string(kRelayVersion) + "\",\"ticket\":" + ticket + "}";
}

std::string uapi(std::span<const std::uint8_t> privateKey, const std::vector<Peer>& peers) {
  std::string out = "private_key=" + hex(privateKey) + "\nreplace_peers=true\n";
  for (const Peer& p : peers) {
    auto key = base::unb64(p.key);
    if (!key) continue;
    out += "public_key=" + hex(*key) + "\n";
    out += "allowed_ip=" + addressText(p.address) + "/32\n";
    out += "endpoint=" + p.key + "\n";
  }
  return out;
}

}  // namespace control
