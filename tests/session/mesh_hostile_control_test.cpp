// What the control server pushes on a kept connection cannot break a node:
// malformed and oversized messages cost a rejoin, member lists that fail the
// admission checks (duplicates, the node itself, 10,000 members) end the
// connection with "bad_admission"/"peers", and messages that are no event
// for the node change nothing. After each, the session still answers.
#include "base/base64.h"
#include "base/testing/async.h"
#include "mesh.h"

namespace meshtest {
namespace {

class MeshHostileControl : public Mesh {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta"}));
    const Value& s = node("alpha").state();
    prefix = base::json::text(s.field("node")->field("address")).value_or("");
    prefix.erase(prefix.rfind('.') + 1);  // "10.77.N."
    betaAddress = peerMember(s, "beta", "address");
  }

  static std::string member(const std::string& name, const std::string& address,
                            const std::string& key) {
    return R"({"address":")" + address + R"(","key":")" + key + R"(","name":")" + name + "\"}";
  }
  static std::string peers(const std::string& members) {
    return R"({"v":"subnet-control/4","event":"peers","peers":[)" + members + "]}";
  }
  std::string beta() { return member("beta", betaAddress, node("beta").key); }
  // A fresh valid key text.
  static std::string key(int i) {
    std::vector<std::uint8_t> k(32, 0);
    k[0] = static_cast<std::uint8_t>(i), k[1] = static_cast<std::uint8_t>(i >> 8), k[2] = 0x5a;
    return base::encodeBase64URL(k);
  }

  // Sends `raw` on alpha's kept connection, once the server has let go of
  // any connection that alpha has replaced or ended (alpha's and beta's kept).
  void push(const std::string& raw) {
    ASSERT_TRUE(basetest::eventually(
        [&] { return control(R"({"op":"state"})").find(R"("kept":2,)") != std::string::npos; },
        5s));
    const std::string r =
        control_->admin(R"({"op":"push","key":")" + node("alpha").key + R"(","raw":)" +
                        base::json::Writer().string(raw).take() + "}");
    ASSERT_EQ(r, R"({"sent":1})");
  }

  // The session still answers, with the phase it reports in its events.
  void stillAnswers(const char* name) {
    MeshNode& a = node("alpha");
    EXPECT_EQ(phase(resultOf(a.command("state"))), phase(a.state())) << name;
  }

  std::string prefix, betaAddress;
};

TEST_F(MeshHostileControl, MemberListsThatFailTheChecksEndTheConnection) {
  MeshNode& a = node("alpha");
  std::string many;
  for (int i = 0; i < 10000; ++i) {
    if (i) many += ",";
    many += member("n" + std::to_string(i), prefix + std::to_string(i % 250 + 3), key(i));
  }
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"key not base64url", peers(beta() + "," + member("x", prefix + "9", "not a key"))},
      {"the node itself", peers(beta() + "," + member("me", prefix + "9", a.key))},
      {"duplicate address", peers(beta() + "," + member("x", betaAddress, key(1)))},
      {"duplicate key", peers(beta() + "," + member("x", prefix + "9", node("beta").key))},
      {"duplicate name", peers(beta() + "," + member("beta", prefix + "9", key(1)))},
      {"outside the network", peers(beta() + "," + member("x", "10.99.0.9", key(1)))},
      {"bad label", peers(beta() + "," + member("No_Label", prefix + "9", key(1)))},
      {"10,000 members", peers(many)},
  };
  for (const auto& c : cases) {
    if (phase(a.state()) != "connected") {
      ASSERT_EQ(phase(resultOf(a.connect())), "connected") << c.name;
    }
    ASSERT_NO_FATAL_FAILURE(push(c.raw)) << c.name;
    auto idle = a.waitState([](const Value& s) { return phase(s) == "idle"; });
    ASSERT_TRUE(idle) << c.name;
    EXPECT_EQ(errorOf(*idle), "bad_admission/peers") << c.name;
    stillAnswers(c.name);
  }
}

TEST_F(MeshHostileControl, UnreadableMessagesCostARejoin) {
  MeshNode& a = node("alpha");
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"not JSON", "{"},
      {"peers not a list", R"({"v":"subnet-control/4","event":"peers","peers":3})"},
      {"address not an address", peers(member("beta", "ten", node("beta").key))},
      {"another version", R"({"v":"subnet-control/3","event":"peers","peers":[]})"},
      {"over 1 MiB", R"({"v":"subnet-control/4","pad":")" + std::string(1 << 20, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(push(c.raw)) << c.name;
    ASSERT_TRUE(a.waitState([](const Value& s) { return !flag(s, "control"); })) << c.name;
    auto back = a.waitState([](const Value& s) { return flag(s, "control"); });
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(phase(*back), "connected") << c.name;
    EXPECT_EQ(peerNames(*back), std::vector<std::string>{"beta"}) << c.name;
    stillAnswers(c.name);
  }
}

// Each message is followed by a rename of beta; once the rename shows, the
// message before it has been read, and it must have changed nothing.
TEST_F(MeshHostileControl, MessagesThatAreNoEventChangeNothing) {
  MeshNode& a = node("alpha");
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"unknown event", R"({"v":"subnet-control/4","event":"gossip","peers":[]})"},
      {"a response nobody asked for", R"({"v":"subnet-control/4","result":{"peers":[]}})"},
      {"an outcome", R"({"v":"subnet-control/4","event":"outcome","outcome":"approved"})"},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::size_t from = a.states().size();
    const std::string name = "beta" + std::to_string(++round);
    ASSERT_NO_FATAL_FAILURE(push(c.raw)) << c.name;
    ASSERT_NO_FATAL_FAILURE(push(peers(member(name, betaAddress, node("beta").key))));
    ASSERT_TRUE(a.waitState([&](const Value& s) { return peerNames(s) == std::vector{name}; }))
        << c.name;
    for (std::size_t i = from; i < a.states().size(); ++i) {
      EXPECT_EQ(phase(a.states()[i]), "connected") << c.name;
      EXPECT_TRUE(flag(a.states()[i], "control")) << c.name;
    }
    stillAnswers(c.name);
  }
  // The same list again, and an empty one, are lists like any other.
  ASSERT_NO_FATAL_FAILURE(push(peers(beta())));
  ASSERT_TRUE(
      a.waitState([](const Value& s) { return peerNames(s) == std::vector<std::string>{"beta"}; }));
  ASSERT_NO_FATAL_FAILURE(push(peers("")));
  auto none = a.waitState([](const Value& s) { return peerNames(s).empty(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(phase(*none), "connected");
}

}  // namespace
}  // namespace meshtest
