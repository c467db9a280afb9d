// The connection lifecycle against the real control server: connect to the
// connected state, disconnect, every failure of the login, and the cases
// where one connection overtakes or cancels another.
#include <future>

#include "session/testing/live_fixture.h"

namespace session::testing {
namespace {

// The raw JSON of member `name` of the object in `line` (or of a nested
// object named by `outer` first).
std::string rawMember(const std::string& line, const std::string& outer, const std::string& name) {
  auto doc = base::json::parse(line);
  if (!doc) return "";
  const base::json::Value* v = doc->member(outer);
  if (v && !name.empty()) v = v->member(name);
  return v ? std::string(v->raw()) : "";
}

using Connect = LiveTest;

TEST_F(Connect, ReachesConnectedThenDisconnects) {
  admin(R"({"op":"subnet","name":"lab","owner":"did:orna:owner","device_limit":8})");
  admin(R"({"op":"member","subnet":"lab","did":"did:orna:b","name":"bee","key":")" +
        peerKeyText(9) + "\"}");
  start();
  send(connectLine(1));
  EXPECT_EQ(next("\"event\":\"state\""),
            R"({"event":"state","state":{"phase":"connecting","subnet":{"name":"lab"}}})");
  const std::string ev = next("\"phase\":\"connected\"");
  ASSERT_NE(ev, "");
  const std::string r = reply(1);
  // The reply carries the very state of the event just before it.
  EXPECT_EQ(rawMember(r, "result", ""), rawMember(ev, "state", "")) << r;
  const std::string state = rawMember(ev, "state", "");
  EXPECT_NE(
      state.find(
          R"("subnet":{"name":"lab","owner":"did:orna:owner","device_limit":8,"network":"10.77.1.0/24"})"),
      std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("node":{"name":"node2","address":"10.77.1.3","key":")" + ownKey() +
                       R"(","fqdn":"node2.lab.mesh.example"})"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("peers":[{"name":"bee","address":"10.77.1.2","key":")" + peerKeyText(9) +
                       R"(","fqdn":"bee.lab.mesh.example"}])"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("control":true,"relay":true)"), std::string::npos) << state;
  EXPECT_NE(state.find("\"ticket_exp\":"), std::string::npos) << state;

  auto n = node(0);
  ASSERT_TRUE(n);
  {
    std::lock_guard lock(n->mu);
    ASSERT_EQ(n->relays.size(), 1u);
    EXPECT_EQ(n->relays[0].stun, "127.0.0.1:3478");  // the admission's
    EXPECT_EQ(n->relays[0].hello.rfind(R"({"v":"relay/3","ticket":{"body":)", 0), 0u);
    ASSERT_EQ(n->sets.size(), 1u);
    EXPECT_NE(n->sets[0].find("replace_peers=true\n"), std::string::npos);
    EXPECT_NE(n->sets[0].find("allowed_ip=10.77.1.2/32\nendpoint=" + peerKeyText(9)),
              std::string::npos)
        << n->sets[0];
  }
  EXPECT_EQ(options[0].address.to_string(), "10.77.1.3");
  EXPECT_EQ(options[0].network->to_string(), "10.77.1.0/24");

  send(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_EQ(next("\"event\":\"state\""), R"({"event":"state","state":{"phase":"idle"}})");
  EXPECT_EQ(reply(2), R"({"id":2,"result":{"phase":"idle"}})");
  EXPECT_TRUE(nodeHas(0, [](FakeNode& f) { return f.done().raised(); }));
}

TEST_F(Connect, StunFlagReplacesTheAdmissions) {
  start("192.0.2.7:3478");
  connect(1);
  auto n = node(0);
  std::lock_guard lock(n->mu);
  ASSERT_EQ(n->relays.size(), 1u);
  EXPECT_EQ(n->relays[0].stun, "192.0.2.7:3478");
}

TEST_F(Connect, DisconnectWhileIdleStillReportsIdle) {
  start();
  send(R"({"id":4,"cmd":"disconnect"})");
  EXPECT_EQ(next("\"event\":\"state\""), R"({"event":"state","state":{"phase":"idle"}})");
  EXPECT_EQ(reply(4), R"({"id":4,"result":{"phase":"idle"}})");
}

// Each failure of the login answers "connect" with its error, then reports
// "idle" without one, and closes whatever node was made.
TEST_F(Connect, LoginFailures) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    std::string did;
    std::string error;
  };
  const Case cases[] = {
      {"server refuses the join",
       [](Harness& t) {
         t.admin(
             R"({"op":"fault","on":"subnet.join","kind":"error","error":{"code":"device_limit"}})");
       },
       kDID, R"({"code":"device_limit","from":"control"})"},
      {"server drops the join",
       [](Harness& t) { t.admin(R"({"op":"fault","on":"subnet.join","kind":"drop"})"); }, kDID,
       R"({"code":"control_unreachable"})"},
      {"unusable admission",
       [](Harness& t) {
         t.admin(
             R"({"op":"fault","on":"subnet.join","kind":"raw","raw":"{\"result\":{},\"v\":\"subnet-control/4\"}"})");
       },
       kDID, R"({"code":"bad_admission","detail":"ticket"})"},
      {"ticket without expiry", [](Harness& t) { t.admin(Harness::joinAnswered("10.77.1.2", 0)); },
       kDID, R"({"code":"bad_admission","detail":"ticket"})"},
      {"statement check", [](Harness&) {}, "not-a-did", R"({"code":"bad_request","detail":"did"})"},
      {"host refuses", [](Harness& t) { t.refuseSign = true; }, kDID, R"({"code":"sign_refused"})"},
      {"node cannot be made", [](Harness& t) { t.nodeError = "no stack"; }, kDID,
       R"({"code":"bad_admission","detail":"node"})"},
      {"relay cannot be opened",
       [](Harness& t) { t.prepare = [](FakeNode& n, std::size_t) { n.relayFailures = 1; }; }, kDID,
       R"({"code":"relay_unreachable"})"},
      {"relay lost before the completion",
       [](Harness& t) { t.prepare = [](FakeNode& n, std::size_t) { n.loseAtRelay = "gone"; }; },
       kDID, R"({"code":"relay_unreachable","detail":"gone"})"},
      {"device refuses the configuration",
       [](Harness& t) {
         t.prepare = [](FakeNode& n, std::size_t) { n.setError = base::Error("set: bad"); };
       },
       kDID, R"({"code":"bad_admission","detail":"peers"})"},
      {"device stops before the completion",
       [](Harness& t) { t.prepare = [](FakeNode& n, std::size_t) { n.closeOnSet = true; }; }, kDID,
       R"({"code":"interface_lost"})"},
      {"exposed port is busy",
       [](Harness& t) {
         t.prepare = [](FakeNode& n, std::size_t) { n.busy = {8080}; };
         t.send(R"({"id":7,"cmd":"expose","port":8080})");
         EXPECT_EQ(t.reply(7), R"({"id":7,"result":{}})");
       },
       kDID, R"({"code":"port_busy","detail":"8080"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<Harness>();  // a fresh server and session per case
    t->start();
    c.setUp(*t);
    t->send(t->connectLine(1, "lab", c.did));
    EXPECT_EQ(t->reply(1), R"({"error":)" + c.error + R"(,"id":1})");
    EXPECT_EQ(t->next("\"event\":\"state\",\"state\":{\"phase\":\"idle\""),
              R"({"event":"state","state":{"phase":"idle"}})");
    for (std::size_t i = 0; t->node(i); ++i) {
      EXPECT_TRUE(t->nodeHas(i, [](FakeNode& f) { return f.done().raised(); }));
    }
  }
}

TEST_F(Connect, UnreachableControlServer) {
  start("", "127.0.0.1:1");
  send(connectLine(1));
  EXPECT_EQ(reply(1), R"({"error":{"code":"control_unreachable"},"id":1})");
  EXPECT_NE(next(R"({"event":"state","state":{"phase":"idle"}})"), "");
}

TEST_F(Connect, ConnectWhileConnectedEndsTheOldOne) {
  start();
  connect(1);
  send(connectLine(2, "lab2"));
  EXPECT_EQ(next("\"event\":\"state\""),
            R"({"event":"state","state":{"phase":"connecting","subnet":{"name":"lab2"}}})");
  EXPECT_NE(next("\"phase\":\"connected\",\"subnet\":{\"name\":\"lab2\""), "");
  EXPECT_NE(reply(2).find("\"result\""), std::string::npos);
  EXPECT_TRUE(nodeHas(0, [](FakeNode& f) { return f.done().raised(); }));
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find(R"("id":1})"), std::string::npos) << "old connect answered again";
  }
}

TEST_F(Connect, SecondConnectOvertakesAPendingOne) {
  // The first login gets as far as its relay dial and is held there past
  // its connection's end; its late result must be dropped and closed.
  prepare = [](FakeNode& n, std::size_t i) { n.holdRelay = i == 0; };
  start();
  send(connectLine(1));
  ASSERT_TRUE(until([&] { return nodes.size() == 1; }));
  send(connectLine(2, "lab2"));
  EXPECT_EQ(reply(1), R"({"error":{"code":"cancelled"},"id":1})");
  EXPECT_EQ(next("\"event\":\"state\""),
            R"({"event":"state","state":{"phase":"connecting","subnet":{"name":"lab2"}}})");
  EXPECT_NE(next("\"phase\":\"connected\""), "");
  EXPECT_NE(reply(2).find("\"result\""), std::string::npos);
  node(0)->relayGate.raise();
  EXPECT_TRUE(nodeHas(0, [](FakeNode& f) { return f.done().raised(); }));
  EXPECT_FALSE(node(1)->done().raised());
}

TEST_F(Connect, SessionEndDuringTheRelayDialLeavesTheLoginToCloseItsNode) {
  prepare = [](FakeNode& n, std::size_t) { n.holdRelay = true; };
  start();
  send(connectLine(1));
  ASSERT_TRUE(until([&] { return nodes.size() == 1; }));
  EXPECT_FALSE(s->close());  // the inbox now refuses the login's handover
  node(0)->relayGate.raise();
  EXPECT_TRUE(nodeHas(0, [](FakeNode& f) { return f.done().raised(); }));
}

// The session's end waits for the ended connection's node to close, so that
// the caller may tear the runtime down; a close that never ends holds it only
// up to its bound.
TEST_F(Connect, SessionEndWaitsForTheNodesCloseWithABound) {
  const struct {
    const char* name;
    bool closeEnds;
  } cases[] = {{"a close that ends", true}, {"a close that never ends", false}};
  admin(R"({"op":"subnet","name":"lab","owner":"did:orna:owner","device_limit":8})");
  for (const auto& c : cases) {
    prepare = [](FakeNode& n, std::size_t) { n.holdClose = true; };
    start();
    send(connectLine(1));
    ASSERT_NE(reply(1).find("\"phase\":\"connected\""), std::string::npos) << c.name;
    auto closed = std::async(std::launch::async, [this] { EXPECT_FALSE(s->close()); });
    EXPECT_EQ(closed.wait_for(300ms), std::future_status::timeout)
        << c.name << ": close returned while the node was still closing";
    auto n = node(nodes.size() - 1);
    if (c.closeEnds) n->closeGate.raise();
    EXPECT_EQ(closed.wait_for(15s), std::future_status::ready) << c.name;
    EXPECT_EQ(n->done().raised(), c.closeEnds) << c.name;
    n->closeGate.raise();  // lets the held close end before the runtime goes
    EXPECT_TRUE(nodeHas(nodes.size() - 1, [](FakeNode& f) { return f.done().raised(); }));
    s.reset();
  }
}

TEST_F(Connect, CancelOfAPendingConnect) {
  autoSign = false;
  start();
  send(connectLine(1));
  ASSERT_NE(next("\"event\":\"sign\""), "");
  send(R"({"id":2,"cmd":"cancel","target":1})");
  EXPECT_EQ(next([](const std::string& l) {
              return l.find("\"id\":") != std::string::npos ||
                     l.find("\"event\":\"state\"") != std::string::npos;
            }),
            R"({"error":{"code":"cancelled"},"id":1})");
  EXPECT_EQ(next("\"event\":\"state\""), R"({"event":"state","state":{"phase":"idle"}})");
  EXPECT_EQ(reply(2), R"({"id":2,"result":{}})");
}

TEST_F(Connect, SessionEndWhileConnectingAnswersCancelled) {
  autoSign = false;
  start();
  send(connectLine(1));
  ASSERT_NE(next("\"event\":\"sign\""), "");
  EXPECT_FALSE(s->close());
  EXPECT_EQ(reply(1), R"({"error":{"code":"cancelled"},"id":1})");
  EXPECT_EQ(next("\"event\":\"state\""), R"({"event":"state","state":{"phase":"idle"}})");
}

}  // namespace
}  // namespace session::testing
