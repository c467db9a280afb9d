#include "mesh.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "base/base64.h"
#include "base/testing/async.h"
#include "wg/crypto.h"

namespace meshtest {

namespace {

std::string q(std::string_view s) { return base::json::Writer().string(s).take(); }

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::string configFor(const std::string& name, const std::string& control, const wg::Key& priv) {
  return R"({"control":)" + q(control) + R"(,"domain":)" + q(kDomain) + R"(,"hostname":)" +
         q(name) + R"(,"key":)" + q(base::encodeBase64URL(priv)) + "}";
}

// did:orna:<name>, spelt in base58 (which has no lower-case l).
std::string didOf(std::string name) {
  std::replace(name.begin(), name.end(), 'l', 'L');
  return "did:orna:" + name;
}

bool isReplyTo(const std::string& line, long long id) {
  const std::string n = std::to_string(id);
  return line.rfind("{\"id\":" + n + ",", 0) == 0 ||
         line.find(",\"id\":" + n + "}") != std::string::npos;
}

const Value* peerOf(const Value& state, const std::string& peer) {
  if (const Value* peers = state.field("peers");
      peers && peers->kind() == base::json::Kind::Array) {
    for (const auto& p : peers->items()) {
      if (base::json::text(p.field("name")) == peer) return &p;
    }
  }
  return nullptr;
}

std::string errorText(const Value* e) {
  if (!e || e->kind() != base::json::Kind::Object) return {};
  std::string s = base::json::text(e->field("code")).value_or("");
  if (auto d = base::json::text(e->field("detail"))) s += "/" + *d;
  return s;
}

}  // namespace

std::string phase(const Value& state) {
  return base::json::text(state.field("phase")).value_or("");
}

bool flag(const Value& state, std::string_view member) {
  const Value* v = state.field(member);
  return v && v->kind() == base::json::Kind::Bool && v->boolean();
}

std::string errorOf(const Value& state) { return errorText(state.field("error")); }

std::vector<std::string> peerNames(const Value& state) {
  std::vector<std::string> names;
  if (const Value* peers = state.field("peers");
      peers && peers->kind() == base::json::Kind::Array) {
    for (const auto& p : peers->items())
      names.push_back(base::json::text(p.field("name")).value_or(""));
  }
  return names;
}

std::string peerMember(const Value& state, const std::string& peer, std::string_view member) {
  const Value* p = peerOf(state, peer);
  return p ? base::json::text(p->field(member)).value_or("") : std::string();
}

Value resultOf(const std::string& reply) {
  auto v = base::json::parse(reply);
  if (!v) return {};
  const Value* r = v->field("result");
  return r ? *r : Value();
}

std::string replyError(const std::string& reply) {
  auto v = base::json::parse(reply);
  return v ? errorText(v->field("error")) : std::string();
}

// MeshNode ------------------------------------------------------------------

MeshNode::MeshNode(std::string name_, const std::string& control)
    : name(std::move(name_)), did(didOf(name)), host_([&] {
        const wg::Key priv = wg::generatePrivateKey();
        pub_ = wg::publicKey(priv);
        key = base::encodeBase64URL(pub_);
        return sessiontest::Host(BRISEL_BIN, {"-session"}, configFor(name, control, priv));
      }()) {
  EXPECT_NE(next("\"event\":\"ready\""), "") << name << " never got ready";
}

void MeshNode::observe(const std::string& line) {
  if (line.find("\"event\":\"sign\"") != std::string::npos) {
    const long long sign = sessiontest::intMember(line, "sign");
    if (signing == Signing::Ignore) return;
    ++signs_;
    const std::string id = std::to_string(nextAnswer_++);
    if (signing == Signing::Refuse) {
      host_.send(R"({"cmd":"refuse","id":)" + id + R"(,"sign":)" + std::to_string(sign) + "}");
    } else {
      host_.send(R"({"cmd":"signed","grant":"g","id":)" + id + R"(,"proof":"p","sign":)" +
                 std::to_string(sign) + "}");
    }
    return;
  }
  if (line.find("\"event\":") == std::string::npos) {
    if (auto v = base::json::parse(line); v && v->field("id")) {
      if (auto id = base::json::toInt64(*v->field("id"))) replies_[*id] = line;
    }
    return;
  }
  if (line.find("\"event\":\"state\"") != std::string::npos) {
    if (auto v = base::json::parse(line); v && v->field("state")) {
      state_ = *v->field("state");
      states_.push_back(state_);
    }
  }
}

long long MeshNode::send(const std::string& cmd, const std::string& members) {
  const long long id = nextId_++;
  host_.send(R"({"cmd":)" + q(cmd) + R"(,"id":)" + std::to_string(id) +
             (members.empty() ? "" : "," + members) + "}");
  return id;
}

std::string MeshNode::reply(long long id, std::chrono::milliseconds limit) {
  if (auto it = replies_.find(id); it != replies_.end()) return it->second;
  return host_.next(
      [&](const std::string& l) {
        observe(l);
        return isReplyTo(l, id);
      },
      limit);
}

std::string MeshNode::command(const std::string& cmd, const std::string& members,
                              std::chrono::milliseconds limit) {
  return reply(send(cmd, members), limit);
}

std::string MeshNode::connect(std::chrono::milliseconds limit) {
  return command("connect", R"("did":)" + q(did) + R"(,"subnet":)" + q(kSubnet), limit);
}

std::string MeshNode::next(const std::string& needle, std::chrono::milliseconds limit) {
  return host_.next(
      [&](const std::string& l) {
        observe(l);
        return l.find(needle) != std::string::npos;
      },
      limit);
}

std::optional<Value> MeshNode::waitState(const std::function<bool(const Value&)>& pred,
                                         std::chrono::milliseconds limit) {
  std::optional<Value> found;
  host_.next(
      [&](const std::string& l) {
        const std::size_t before = states_.size();
        observe(l);
        if (states_.size() == before || !pred(states_.back())) return false;
        found = states_.back();
        return true;
      },
      limit);
  return found;
}

std::optional<Value> MeshNode::until(const std::function<bool(const Value&)>& pred,
                                     std::chrono::milliseconds limit) {
  if (!states_.empty() && pred(state_)) return state_;
  return waitState(pred, limit);
}

std::size_t MeshNode::descriptors() const {
  return entries("/proc/" + std::to_string(host_.pid()) + "/fd");
}

std::string MeshNode::descriptorList() const {
  const std::string dir = "/proc/" + std::to_string(host_.pid()) + "/fd";
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out += std::string(e->d_name) + "=" + (n > 0 ? std::string(target, n) : "?") + " ";
  }
  closedir(d);
  return out;
}

std::size_t MeshNode::threads() const {
  return entries("/proc/" + std::to_string(host_.pid()) + "/task");
}

// Mesh ------------------------------------------------------------------------

Mesh::Mesh() {
  namespace ip = boost::asio::ip;
  auto r = relay::Server::create(runtime_.executor(),
                                 ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0),
                                 ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  if (!r) throw std::runtime_error(r.error().text());
  relay_ = *r;
  tools::Options options;
  options.relay = relay_->url();
  options.stun = relay_->stunAddress();
  control_ = std::make_unique<tools::ControlServer>(0, options);
  control_->start();
  control(R"({"op":"subnet","name":"lab","owner":"did:orna:owner","device_limit":8})");
}

Mesh::~Mesh() {
  for (auto& n : nodes_) EXPECT_EQ(n->close(), 0) << n->name << " did not end cleanly";
  nodes_.clear();
  control_->stop();
  relay_->stop();
  // The relay's connection tasks end on the runtime's threads before it goes.
  basetest::eventually([&] { return relay_.use_count() == 1; }, 2s);
  runtime_.stop();
}

MeshNode& Mesh::add(const std::string& name) {
  nodes_.push_back(std::make_unique<MeshNode>(name, control_->address()));
  return *nodes_.back();
}

MeshNode& Mesh::node(const std::string& name) {
  for (auto& n : nodes_) {
    if (n->name == name) return *n;
  }
  throw std::runtime_error("no node " + name);
}

void Mesh::connectAll(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    MeshNode& n = add(name);
    const std::string r = n.connect();
    ASSERT_EQ(phase(resultOf(r)), "connected") << name << ": " << r;
  }
  for (const auto& name : names) {
    auto s = node(name).until([&](const Value& st) {
      if (peerNames(st).size() != names.size() - 1) return false;
      for (const auto& p : peerNames(st)) {
        if (peerMember(st, p, "path").empty()) return false;
      }
      return true;
    });
    ASSERT_TRUE(s) << name << " never saw all its peers with a path";
  }
}

std::string Mesh::control(const std::string& command) {
  const std::string r = control_->admin(command);
  EXPECT_EQ(r.find("\"error\""), std::string::npos) << command << " -> " << r;
  return r;
}

std::string Mesh::relay(const std::string& command) {
  const std::string r = relay_->admin(command);
  EXPECT_EQ(r.find("\"error\""), std::string::npos) << command << " -> " << r;
  return r;
}

std::vector<std::pair<std::int64_t, std::string>> Mesh::relayLog(const std::string& key) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  auto v = base::json::parse(relay_->admin(R"({"op":"state"})"));
  if (!v) return out;
  for (const auto& e : v->field("log")->items()) {
    if (e.field("key")->string() != key) continue;
    out.emplace_back(base::json::toInt64(*e.field("ms")).value(), e.field("what")->string());
  }
  return out;
}

}  // namespace meshtest
