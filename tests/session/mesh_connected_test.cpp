// Three nodes in one subnet: the connected state with its peers and paths,
// members joining and leaving, and the names the zone gives them.
#include <algorithm>

#include "base/base64.h"
#include "mesh.h"

namespace meshtest {
namespace {

using MeshConnected = Mesh;

std::uint64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool allPaths(const Value& s, const std::string& path, std::size_t peers) {
  const auto names = peerNames(s);
  return names.size() == peers && std::all_of(names.begin(), names.end(), [&](const auto& p) {
           return peerMember(s, p, "path") == path;
         });
}

// Discovery proves the direct paths; on loopback a direct pong usually comes
// before one through the relay, so a path may go from none straight to
// "direct". The relay still carried the first path messages.
TEST_F(MeshConnected, EveryNodeListsTheOthersWithProvenPaths) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta", "gamma"}));
  for (const char* name : {"alpha", "beta", "gamma"}) {
    MeshNode& n = node(name);
    auto s = n.until([](const Value& st) { return allPaths(st, "direct", 2); }, 30s);
    ASSERT_TRUE(s) << name << ": discovery never proved the direct paths";
    EXPECT_EQ(phase(*s), "connected");
    EXPECT_TRUE(flag(*s, "control"));
    EXPECT_TRUE(flag(*s, "relay"));
    EXPECT_TRUE(relay_->connected(n.pub())) << name << ": no relay link at the relay server";
    const Value& self = *s->field("node");
    EXPECT_EQ(base::json::text(self.field("name")), n.name);
    EXPECT_EQ(base::json::text(self.field("fqdn")), n.fqdn());
    EXPECT_EQ(base::json::text(self.field("key")), n.key);
    EXPECT_EQ(base::json::text(self.field("address")).value_or("").rfind("10.77.", 0), 0u);
    EXPECT_GT(base::json::toUint64(*s->field("ticket_exp")).value(), unixNow() + 3000);
    const Value& subnet = *s->field("subnet");
    EXPECT_EQ(base::json::text(subnet.field("name")), "lab");
    EXPECT_EQ(base::json::text(subnet.field("owner")), "did:orna:owner");
    for (const auto& peer : peerNames(*s)) {
      EXPECT_EQ(peerMember(*s, peer, "fqdn"), peer + ".lab.mesh.example");
      EXPECT_EQ(peerMember(*s, peer, "key"), node(peer).key);
      for (const auto& st : n.states()) {
        const std::string path = peerMember(st, peer, "path");
        EXPECT_TRUE(path.empty() || path == "relay" || path == "direct") << path;
      }
    }
  }
}

TEST_F(MeshConnected, TheConnectReplyIsTheStateJustReported) {
  MeshNode& a = add("alpha");
  const std::string r = a.connect();
  const Value result = resultOf(r);
  ASSERT_EQ(phase(result), "connected") << r;
  ASSERT_GE(a.states().size(), 2u);
  EXPECT_EQ(phase(a.states().front()), "connecting");
  EXPECT_EQ(base::json::text(a.states().front().field("subnet")->field("name")), "lab");
  EXPECT_EQ(a.states().back().raw(), result.raw());
  EXPECT_TRUE(flag(result, "relay"));
  EXPECT_EQ(result.field("peers"), nullptr) << "no peers yet, none listed";
  const std::string state = a.command("state");
  EXPECT_EQ(resultOf(state).raw(), a.state().raw()) << state;
}

// Joins and departures reach the members as "peers" events, applied in the
// order sent: every node's lists go [beta] -> [beta, gamma] -> [beta].
TEST_F(MeshConnected, MembersJoiningAndLeavingReachTheOthersInOrder) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta"}));
  MeshNode& a = node("alpha");
  const std::size_t before = a.states().size() - 1;  // the state listing beta alone
  MeshNode& g = add("gamma");
  ASSERT_EQ(phase(resultOf(g.connect())), "connected");
  ASSERT_TRUE(a.until([](const Value& s) { return peerNames(s).size() == 2; }));
  ASSERT_TRUE(node("beta").until([](const Value& s) { return peerNames(s).size() == 2; }));

  const std::string left = g.command("leave", R"("did":")" + g.did + R"(","subnet":"lab")");
  EXPECT_EQ(resultOf(left).raw(), R"({"subnet":"lab"})") << left;
  ASSERT_TRUE(a.until([](const Value& s) { return peerNames(s).size() == 1; }));
  // A member removed by the server is gone for the others the same way.
  control(R"({"op":"remove","subnet":"lab","did":")" + node("beta").did + "\"}");
  ASSERT_TRUE(a.until([](const Value& s) { return peerNames(s).empty(); }));

  std::vector<std::vector<std::string>> lists;
  for (std::size_t i = before; i < a.states().size(); ++i) {
    const auto names = peerNames(a.states()[i]);
    if (lists.empty() || lists.back() != names) lists.push_back(names);
  }
  using L = std::vector<std::string>;
  EXPECT_EQ(lists, (std::vector<L>{L{"beta"}, L{"beta", "gamma"}, L{"beta"}, L{}}));
  EXPECT_EQ(phase(a.state()), "connected");
}

// Member lists pushed back to back are applied one after another in the
// order sent: a rename that needs no device change, a list with a new member,
// and one without it under yet another name. A renamed member keeps its
// device entry and path.
TEST_F(MeshConnected, MemberListsInQuickSuccessionApplyInOrder) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta"}));
  MeshNode& a = node("alpha");
  MeshNode& b = node("beta");
  const std::string address = peerMember(a.state(), "beta", "address");
  const std::string other = address.substr(0, address.rfind('.') + 1) + "50";
  auto member = [](const std::string& name, const std::string& at, const std::string& key) {
    return R"({\"name\":\")" + name + R"(\",\"address\":\")" + at + R"(\",\"key\":\")" + key +
           R"(\"})";
  };
  auto push = [&](const std::string& members) {
    control(R"({"op":"push","key":")" + a.key +
            R"(","raw":"{\"v\":\"subnet-control/4\",\"event\":\"peers\",\"peers\":[)" + members +
            R"(]}"})");
  };
  const std::size_t from = a.states().size() - 1;
  const std::string extra = base::encodeBase64URL(std::vector<std::uint8_t>(32, 9));
  push(member("bravo", address, b.key));
  push(member("bravo", address, b.key) + "," + member("extra", other, extra));
  push(member("charlie", address, b.key));
  auto s = a.waitState(
      [](const Value& st) { return peerNames(st) == std::vector<std::string>{"charlie"}; });
  ASSERT_TRUE(s);
  EXPECT_EQ(peerMember(*s, "charlie", "fqdn"), "charlie.lab.mesh.example");
  EXPECT_EQ(peerMember(*s, "charlie", "address"), address);

  using L = std::vector<std::string>;
  std::vector<L> lists;
  for (std::size_t i = from; i < a.states().size(); ++i) {
    const auto names = peerNames(a.states()[i]);
    if (lists.empty() || lists.back() != names) lists.push_back(names);
    if (names == L{"bravo"}) {
      EXPECT_FALSE(peerMember(a.states()[i], "bravo", "path").empty()) << "the entry stayed";
    }
  }
  EXPECT_EQ(lists, (std::vector<L>{L{"beta"}, L{"bravo"}, L{"bravo", "extra"}, L{"charlie"}}));
  EXPECT_EQ(phase(a.state()), "connected");
}

}  // namespace
}  // namespace meshtest
