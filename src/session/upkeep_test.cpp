// Connection upkeep: relay redials, rejoins after a lost control connection,
// renewal at three quarters of the ticket's life and the outcomes of a
// rejoin. The fixture holds every timed wait at a gate, so the pauses the
// session asks for are read, not waited out.
#include "session/testing/live_fixture.h"

namespace session::testing {
namespace {

using std::chrono::seconds;

TEST(RetryPause, DoublesUpToThirtySeconds) {
  const std::pair<unsigned, int> cases[] = {{0, 1},   {1, 2},           {2, 4},  {3, 8},
                                            {4, 16},  {5, 30},          {6, 30}, {31, 30},
                                            {32, 30}, {4000000000u, 30}};
  for (auto [attempt, want] : cases) EXPECT_EQ(retryPause(attempt), seconds(want)) << attempt;
}

std::vector<seconds> inSeconds(const std::vector<std::chrono::nanoseconds>& pauses) {
  std::vector<seconds> out;
  for (auto d : pauses) out.push_back(std::chrono::duration_cast<seconds>(d));
  return out;
}

std::uint64_t ticketExp(const std::string& line) {
  const auto at = line.find("\"ticket_exp\":");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 13));
}

using Upkeep = LiveTest;

TEST_F(Upkeep, RelayRedialsWithGrowingPauses) {
  always(Wait::Redial);
  start();
  connect(1);
  {
    std::lock_guard lock(node(0)->mu);
    node(0)->relayFailures = 7;
  }
  node(0)->loseRelay("gone");
  EXPECT_NE(next(R"("control":true,"relay":false)"), "");
  EXPECT_NE(next(R"("control":true,"relay":true)"), "");
  const std::vector<seconds> want = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                     seconds(16), seconds(30), seconds(30), seconds(30)};
  EXPECT_EQ(inSeconds(pausesOf(Wait::Redial)), want);
  std::lock_guard lock(node(0)->mu);
  EXPECT_EQ(node(0)->relays.size(), 9u);  // the login's and eight redials
}

TEST_F(Upkeep, ReplacedRelayEndsTheConnection) {
  start();
  connect(1);
  node(0)->loseRelay("replaced");
  EXPECT_EQ(
      next(R"("phase":"idle")"),
      R"({"event":"state","state":{"phase":"idle","error":{"code":"relay_lost","detail":"replaced"}}})");
  EXPECT_TRUE(nodeHas(0, [](FakeNode& n) { return n.done().raised(); }));
}

TEST_F(Upkeep, LateReportsOfAnEndedConnectionAreDropped) {
  always(Wait::Redial);
  start();
  connect(1);
  send(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_EQ(reply(2), R"({"id":2,"result":{"phase":"idle"}})");
  node(0)->loseRelay("gone");
  options[0].onPath();
  send(R"({"id":3,"cmd":"state"})");
  EXPECT_EQ(reply(3), R"({"id":3,"result":{"phase":"idle"}})");
  EXPECT_TRUE(pausesOf(Wait::Redial).empty());
}

TEST_F(Upkeep, ControlLossRejoinsWithGrowingPauses) {
  // Right after the join's reply the server sends a message of another
  // protocol version, which ends the control connection.
  admin(R"({"op":"fault","on":"subnet.join","kind":"","after":["{\"v\":\"subnet-control/3\"}"]})");
  start();
  connect(1);
  EXPECT_NE(next(R"("control":false)"), "");
  ASSERT_TRUE(until([&] { return pauses[static_cast<int>(Wait::Rejoin)].size() == 1; }));
  // The next two rejoins find the connection dropped, the third gets in.
  admin(R"({"op":"fault","on":"subnet.join","kind":"drop","count":2})");
  always(Wait::Rejoin);
  const std::string back = next(R"("control":true)");
  ASSERT_NE(back, "");
  EXPECT_NE(back.find(R"("phase":"connected")"), std::string::npos);
  EXPECT_EQ(inSeconds(pausesOf(Wait::Rejoin)),
            (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));
}

class RenewalOf40Minutes : public ::testing::Test, public Harness {
 protected:
  RenewalOf40Minutes() : Harness(options()) {}
  static tools::Options options() {
    tools::Options o;
    o.ticketLife = 2400;
    return o;
  }
};

TEST_F(RenewalOf40Minutes, RenewsAtThreeQuartersAndSwapsTheControlConnection) {
  start();
  const std::uint64_t firstExp = ticketExp(connect(1));
  ASSERT_TRUE(until([&] { return pauses[static_cast<int>(Wait::Renew)].size() == 1; }));
  // Three quarters of the 2400 s left (the server counts whole seconds).
  const auto renewAt = pausesOf(Wait::Renew)[0];
  EXPECT_GT(renewAt, seconds(1799));
  EXPECT_LE(renewAt, seconds(1801));

  open(Wait::Renew);
  EXPECT_NE(next(R"("control":false)"), "");
  const std::string renewed = next(R"("control":true)");
  ASSERT_NE(renewed, "");
  EXPECT_GE(ticketExp(renewed), firstExp);
  // The relay link is reopened with the new ticket although it was up.
  EXPECT_TRUE(nodeHas(0, [](FakeNode& n) {
    std::lock_guard lock(n.mu);
    return n.relays.size() == 2;
  }));

  // The new control connection carries "peers" pushes; the old one's loss
  // (it was closed by the swap) is dropped and starts no rejoin.
  admin(R"({"op":"member","subnet":"lab","did":"did:orna:b","name":"bee","key":")" +
        peerKeyText(9) + "\"}");
  EXPECT_NE(next(R"("name":"bee")"), "");
  send(R"({"id":5,"cmd":"state"})");
  EXPECT_NE(reply(5).find(R"("control":true)"), std::string::npos);
  EXPECT_TRUE(pausesOf(Wait::Rejoin).empty());
}

TEST_F(RenewalOf40Minutes, RenewalDuringARedialDialsAgainAfterIt) {
  always(Wait::Redial);
  start();
  connect(1);
  {
    std::lock_guard lock(node(0)->mu);
    node(0)->holdRelay = true;
  }
  node(0)->loseRelay("gone");
  ASSERT_TRUE(nodeHas(0, [](FakeNode& n) {
    std::lock_guard lock(n.mu);
    return n.relayCalls == 2;  // the redial waits in relay()
  }));
  ASSERT_TRUE(until([&] { return pauses[static_cast<int>(Wait::Renew)].size() == 1; }));
  open(Wait::Renew);
  ASSERT_NE(next(R"("control":false)"), "");               // the rejoin got in
  ASSERT_NE(next(R"("control":true,"relay":false)"), "");  // and committed
  node(0)->relayGate.raise();
  // The held dial ends, and the rejoin's dial, kept back meanwhile, follows.
  EXPECT_TRUE(nodeHas(0, [](FakeNode& n) {
    std::lock_guard lock(n.mu);
    return n.relays.size() == 3;
  }));
  EXPECT_NE(next(R"("relay":true)"), "");
  EXPECT_EQ(inSeconds(pausesOf(Wait::Redial)), std::vector<seconds>{seconds(1)});
}

// A rejoin's outcomes that end the connection, each started by the renewal.
TEST(RejoinOutcomes, EndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {"address moved", [](Harness& h) { h.admin(Harness::joinAnswered("10.77.1.9", 4000000000)); },
       R"({"code":"bad_admission","detail":"node"})"},
      {"server refuses",
       [](Harness& h) {
         h.admin(
             R"({"op":"fault","on":"subnet.join","kind":"error","error":{"code":"subnet_not_found"}})");
       },
       R"({"code":"subnet_not_found","from":"control"})"},
      {"host refuses",
       [](Harness& h) {
         std::lock_guard lock(h.mu);
         h.refuseSign = true;
       },
       R"({"code":"sign_refused"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    h.connect(1);
    ASSERT_TRUE(h.until([&] { return h.pauses[static_cast<int>(Wait::Renew)].size() == 1; }));
    c.fault(h);
    h.open(Wait::Renew);
    EXPECT_EQ(h.next(R"("phase":"idle")"),
              R"({"event":"state","state":{"phase":"idle","error":)" + c.error + "}}");
    EXPECT_TRUE(h.nodeHas(0, [](FakeNode& n) { return n.done().raised(); }));
  }
}

}  // namespace
}  // namespace session::testing
