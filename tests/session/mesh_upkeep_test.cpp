// Keeping a connection up under faults the servers inject: the relay link
// dropped, refused and replaced; the control connection dropped; a short
// ticket renewed; a rejoin that moves the node or that the host refuses.
#include "base/testing/async.h"
#include "mesh.h"

namespace meshtest {
namespace {

using MeshUpkeep = Mesh;

std::uint64_t ticketExp(const Value& s) {
  const Value* v = s.field("ticket_exp");
  if (!v) return 0;
  auto n = base::json::toUint64(*v);
  return n ? *n : 0;
}

TEST_F(MeshUpkeep, ADroppedRelayLinkIsRedialledAfterASecond) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta"}));
  MeshNode& a = node("alpha");
  relay(R"({"op":"drop","key":")" + a.key + "\"}");
  ASSERT_TRUE(a.waitState([](const Value& s) { return !flag(s, "relay"); }));
  auto up = a.waitState([](const Value& s) { return flag(s, "relay"); });
  ASSERT_TRUE(up);
  EXPECT_EQ(phase(*up), "connected");
  EXPECT_TRUE(flag(*up, "control"));
  const auto log = relayLog(a.key);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 2].second, "dropped");
  EXPECT_EQ(log.back().second, "admitted");
  EXPECT_GE(log.back().first - log[log.size() - 2].first, 950) << "the first pause is 1 s";
}

// Dials that the relay refuses are retried after 1, 2 and then 4 s.
TEST_F(MeshUpkeep, RefusedRedialsAreSpacedOneTwoFourSeconds) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha"}));
  MeshNode& a = node("alpha");
  relay(R"({"op":"refuse","count":2,"code":"busy","key":")" + a.key + "\"}");
  const std::size_t before = a.states().size();
  relay(R"({"op":"drop","key":")" + a.key + "\"}");
  ASSERT_TRUE(a.waitState([](const Value& s) { return !flag(s, "relay"); }));
  auto up = a.waitState([](const Value& s) { return flag(s, "relay"); }, 20s);
  ASSERT_TRUE(up) << "the third redial is let through";
  auto log = relayLog(a.key);
  ASSERT_GE(log.size(), 4u);
  log.erase(log.begin(), log.end() - 4);
  const std::vector<std::string> what{log[0].second, log[1].second, log[2].second, log[3].second};
  EXPECT_EQ(what, (std::vector<std::string>{"dropped", "refused", "refused", "admitted"}));
  const std::int64_t pauses[] = {1000, 2000, 4000};
  for (int i = 0; i < 3; ++i) {
    const std::int64_t gap = log[i + 1].first - log[i].first;
    EXPECT_GE(gap, pauses[i] - 50) << "pause " << i;
    EXPECT_LT(gap, pauses[i] + 1500) << "pause " << i;  // generous for a loaded machine
  }
  // No state between the loss and the reconnection claimed the relay was up.
  for (std::size_t i = before; i + 1 < a.states().size(); ++i) {
    EXPECT_FALSE(flag(a.states()[i], "relay")) << a.states()[i].raw();
  }
}

TEST_F(MeshUpkeep, ADroppedControlConnectionIsRejoined) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta"}));
  MeshNode& a = node("alpha");
  const int signs = a.signs();
  EXPECT_EQ(control(R"({"op":"drop","key":")" + a.key + "\"}"), R"({"dropped":1})");
  ASSERT_TRUE(a.waitState([](const Value& s) { return !flag(s, "control"); }));
  auto back = a.waitState([](const Value& s) { return flag(s, "control"); });
  ASSERT_TRUE(back);
  EXPECT_EQ(phase(*back), "connected");
  EXPECT_EQ(a.signs(), signs + 1) << "the rejoin's statement is signed again";
  EXPECT_EQ(peerNames(*back), std::vector<std::string>{"beta"});
  // The rejoined connection carries events again, and the old one's end,
  // reported under its old generation, never set `control` false.
  const std::size_t rejoined = a.states().size();
  MeshNode& g = add("gamma");
  ASSERT_EQ(phase(resultOf(g.connect())), "connected");
  EXPECT_TRUE(a.until([](const Value& s) { return peerNames(s).size() == 2; }));
  for (std::size_t i = rejoined; i < a.states().size(); ++i) {
    EXPECT_TRUE(flag(a.states()[i], "control")) << a.states()[i].raw();
  }
}

// A rejoin that finds no server is retried after 1, 2, 4 s while `control`
// stays false.
TEST_F(MeshUpkeep, FailedRejoinsAreRetried) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha"}));
  MeshNode& a = node("alpha");
  control(R"({"op":"fault","on":"challenge","kind":"drop","count":2})");
  control(R"({"op":"drop","key":")" + a.key + "\"}");
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.waitState([](const Value& s) { return !flag(s, "control"); }));
  auto back = a.waitState([](const Value& s) { return flag(s, "control"); }, 20s);
  ASSERT_TRUE(back);
  const auto took = std::chrono::steady_clock::now() - lost;
  EXPECT_GE(took, 6900ms) << "1 + 2 + 4 s of pauses before the third rejoin";
  EXPECT_EQ(phase(*back), "connected");
}

// Tickets of 8 s: the rejoin at three quarters of the lifetime brings a new
// expiry and reopens the relay link, which stays up throughout.
TEST_F(MeshUpkeep, AShortTicketIsRenewedAtThreeQuartersOfItsLife) {
  control(R"({"op":"ticket_life","subnet":"lab","seconds":8})");
  MeshNode& a = add("alpha");
  const std::string r = a.connect();
  const auto connected = std::chrono::steady_clock::now();
  const std::uint64_t first = ticketExp(resultOf(r));
  ASSERT_NE(first, 0u) << r;
  const int signs = a.signs();
  const std::size_t from = a.states().size();
  auto renewed = a.waitState([&](const Value& s) { return ticketExp(s) > first; }, 15s);
  ASSERT_TRUE(renewed);
  // While the new member list is applied the state says `control` false.
  ASSERT_GE(a.states().size(), from + 2);
  const Value& applying = a.states()[a.states().size() - 2];
  EXPECT_FALSE(flag(applying, "control")) << applying.raw();
  EXPECT_EQ(ticketExp(applying), first);
  const auto after = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(after, 5000ms);  // 3/4 of the 7 to 8 s left
  EXPECT_LT(after, 8000ms) << "renewed before the ticket ran out";
  EXPECT_EQ(a.signs(), signs + 1);
  EXPECT_TRUE(flag(*renewed, "control"));
  ASSERT_TRUE(basetest::eventually([&] { return relayLog(a.key).size() >= 2; }, 5s))
      << "the relay is reopened with the new ticket";
  const auto log = relayLog(a.key);
  EXPECT_EQ(log[0].second, "admitted");
  EXPECT_EQ(log[1].second, "admitted");
  EXPECT_EQ(phase(resultOf(a.command("state"))), "connected");
  EXPECT_TRUE(flag(a.state(), "relay")) << "the replaced link is no loss";
  for (const auto& s : a.states()) EXPECT_NE(phase(s), "idle") << s.raw();
}

TEST_F(MeshUpkeep, ReplacedByTheRelayEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta"}));
  MeshNode& a = node("alpha");
  relay(R"({"op":"replace","key":")" + a.key + "\"}");
  auto idle = a.waitState([](const Value& s) { return phase(s) == "idle"; });
  ASSERT_TRUE(idle);
  EXPECT_EQ(errorOf(*idle), "relay_lost/replaced");
  EXPECT_EQ(phase(resultOf(a.command("state"))), "idle");
  EXPECT_EQ(phase(node("beta").state()), "connected");
}

// The rejoin's admission is refused for what it says (another address) or
// because the host will not sign it; either ends the connection.
TEST_F(MeshUpkeep, ARejoinThatCannotStandEndsTheConnection) {
  const struct {
    const char* name;
    bool move;
    MeshNode::Signing signing;
    const char* error;
  } cases[] = {
      {"moved", true, MeshNode::Signing::Sign, "bad_admission/node"},
      {"refused", false, MeshNode::Signing::Refuse, "sign_refused"},
  };
  for (const auto& c : cases) {
    MeshNode& n = add(c.name);
    ASSERT_EQ(phase(resultOf(n.connect())), "connected") << c.name;
    if (c.move) control(R"({"op":"move","subnet":"lab","key":")" + n.key + "\"}");
    n.signing = c.signing;
    control(R"({"op":"drop","key":")" + n.key + "\"}");
    auto idle = n.waitState([](const Value& s) { return phase(s) == "idle"; });
    ASSERT_TRUE(idle) << c.name;
    EXPECT_EQ(errorOf(*idle), c.error) << c.name;
    EXPECT_EQ(phase(resultOf(n.command("state"))), "idle") << c.name;
  }
}

}  // namespace
}  // namespace meshtest
