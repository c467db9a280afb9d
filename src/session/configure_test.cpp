// Member lists on a standing connection ("peers" events, applied one at a
// time), path changes, and the device settings "expose", "unexpose" and
// "filter".
#include "session/testing/heap_meter.h"
#include "session/testing/live_fixture.h"

namespace session::testing {
namespace {

// The subnet "lab" with bee (10.77.1.2) and cat (10.77.1.3); the node joins
// as 10.77.1.4.
class Configure : public LiveTest {
 protected:
  static constexpr std::uint8_t kBee = 9, kCat = 10, kDog = 11;

  void SetUp() override {
    admin(R"({"op":"subnet","name":"lab","owner":"did:orna:owner"})");
    admin(R"({"op":"member","subnet":"lab","did":"did:orna:b","name":"bee","key":")" +
          peerKeyText(kBee) + "\"}");
    admin(R"({"op":"member","subnet":"lab","did":"did:orna:c","name":"cat","key":")" +
          peerKeyText(kCat) + "\"}");
  }

  static std::array<std::string, 3> member(const char* name, const char* address,
                                           std::uint8_t fill) {
    return {name, address, peerKeyText(fill)};
  }

  std::size_t sets() {
    std::lock_guard lock(node(0)->mu);
    return node(0)->sets.size();
  }

  static std::string hexKey(std::uint8_t fill) {
    static const char* digits = "0123456789abcdef";
    std::string one{digits[fill >> 4], digits[fill & 15]};
    std::string out;
    for (int i = 0; i < 32; ++i) out += one;
    return out;
  }
};

TEST_F(Configure, SameMembersReorderedOnlyReportsAState) {
  connectThenPush(
      {peersEvent({member("cat", "10.77.1.3", kCat), member("bee", "10.77.1.2", kBee)})});
  const std::string ev = next(R"("peers":[{"name":"cat")");
  EXPECT_NE(ev.find(R"({"name":"bee","address":"10.77.1.2")"), std::string::npos) << ev;
  EXPECT_EQ(sets(), 1u);
}

TEST_F(Configure, RenameKeepsTheDeviceAndReportsTheNewName) {
  connectThenPush(
      {peersEvent({member("bea", "10.77.1.2", kBee), member("cat", "10.77.1.3", kCat)})});
  const std::string ev = next(R"("name":"bea")");
  EXPECT_NE(ev.find(R"("fqdn":"bea.lab.mesh.example")"), std::string::npos) << ev;
  EXPECT_EQ(sets(), 1u);
}

TEST_F(Configure, QuickEventsApplyInOrder) {
  connectThenPush(
      {peersEvent({member("bee", "10.77.1.2", kBee), member("cat", "10.77.1.3", kCat),
                   member("dog", "10.77.1.9", kDog)}),
       peersEvent({member("bee", "10.77.1.2", kBee), member("dog", "10.77.1.9", kDog)})});
  const std::string ev =
      next(R"("peers":[{"name":"bee","address":"10.77.1.2","key":")" + peerKeyText(kBee) +
           R"(","fqdn":"bee.lab.mesh.example"},{"name":"dog")");
  ASSERT_NE(ev, "");
  EXPECT_EQ(ev.find("\"cat\""), std::string::npos) << ev;
  std::lock_guard lock(node(0)->mu);
  const auto& sets = node(0)->sets;
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_NE(sets[1].find(hexKey(kCat)), std::string::npos);
  EXPECT_NE(sets[1].find(hexKey(kDog)), std::string::npos);
  EXPECT_EQ(sets[2].find(hexKey(kCat)), std::string::npos);
  EXPECT_NE(sets[2].find(hexKey(kDog)), std::string::npos);
}

// A control server that pushes member lists faster than the device takes
// them: while one configuration is held, the lists that arrive leave only the
// newest waiting, so the node holds as much after 200 of them as after one;
// once the device is free again it applies that newest list and nothing in
// between.
TEST(ConfigureFlood, ListsArrivingWhileOneIsAppliedLeaveOnlyTheNewest) {
  // List i: 250 members (10.77.1.5 to .254) whose names and keys are its own.
  auto list = [](int i) {
    std::vector<std::array<std::string, 3>> members;
    for (int m = 5; m < 255; ++m) {
      std::vector<std::uint8_t> key(32, static_cast<std::uint8_t>(m));
      key[1] = static_cast<std::uint8_t>(i);
      members.push_back({"l" + std::to_string(i) + "m" + std::to_string(m),
                         "10.77.1." + std::to_string(m), base::encodeBase64URL(key)});
    }
    return Harness::peersEvent(members);
  };
  const int floods[] = {1, 200};  // lists arriving while the first one is applied
  std::vector<std::int64_t> held;
  for (int flood : floods) {
    SCOPED_TRACE(flood);
    std::vector<std::string> lists;
    for (int i = 0; i <= flood; ++i) lists.push_back(list(i));
    Harness h;
    // The login's configuration passes; the first list's is held.
    h.prepare = [](FakeNode& n, std::size_t) { n.passSets = 1; };
    const std::int64_t before = heapInUse();
    // Sent ahead of the join's reply, the lists wait in the control
    // connection until the watch reads them, one after another.
    h.connectThenPush(lists, "before");
    ASSERT_TRUE(h.nodeHas(0, [](FakeNode& f) {
      std::lock_guard lock(f.mu);
      return f.sets.size() == 2;
    }));
    // A keep-alive's pong is read only after every list before it: once the
    // next keep-alive wait begins, the node has taken in all of them.
    auto keepAlives = [&](std::size_t n) {
      return h.until([&] { return h.pauses[static_cast<int>(Wait::KeepAlive)].size() == n; });
    };
    ASSERT_TRUE(keepAlives(1));
    h.open(Wait::KeepAlive);
    ASSERT_TRUE(keepAlives(2));
    held.push_back(heapInUse() - before);

    const std::size_t from = h.cursor;
    auto n = h.node(0);
    n->setGate.raise();
    EXPECT_NE(h.next(R"("name":"l)" + std::to_string(flood) + "m5\""), "");
    {
      std::lock_guard lock(n->mu);
      EXPECT_EQ(n->sets.size(), 3u);  // the login's, the held one, the newest
    }
    // The host saw the held list applied, then the newest: no list between.
    std::lock_guard lock(h.mu);
    const std::string first = R"("peers":[{"name":")";
    std::vector<std::string> shown;  // each state event's list, by its first name
    for (std::size_t i = from; i < h.lines.size(); ++i) {
      const auto at = h.lines[i].find(first);
      if (at == std::string::npos) continue;
      const auto name = at + first.size();
      shown.push_back(h.lines[i].substr(name, h.lines[i].find('m', name) - name));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"l0", "l" + std::to_string(flood)}));
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_LT(held[1] - held[0], static_cast<std::int64_t>(list(0).size()))
      << "bytes held after one list and after 200: " << held[0] << ", " << held[1];
}

TEST_F(Configure, UnusableListsEndTheConnection) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      // The node itself is 10.77.1.2 in this fresh subnet.
      {"own key", peersEvent({member("bee", "10.77.1.5", kBee), {"me", "10.77.1.8", ownKey()}})},
      {"address taken twice",
       peersEvent({member("bee", "10.77.1.5", kBee), member("cat", "10.77.1.5", kCat)})},
      {"key listed twice",
       peersEvent({member("bee", "10.77.1.5", kBee), member("cat", "10.77.1.6", kBee)})},
      {"outside the network", peersEvent({member("bee", "10.78.1.2", kBee)})},
  };
  for (const auto& [name, event] : cases) {
    SCOPED_TRACE(name);
    Harness h;
    h.admin(R"({"op":"fault","on":"subnet.join","kind":"","after":[)" + event + "]}");
    h.start();
    h.send(h.connectLine(1));
    EXPECT_NE(h.reply(1).find("\"result\""), std::string::npos);
    EXPECT_EQ(
        h.next(R"("phase":"idle")"),
        R"({"event":"state","state":{"phase":"idle","error":{"code":"bad_admission","detail":"peers"}}})");
  }
}

TEST_F(Configure, ThousandsOfMembersAreBounded) {
  std::vector<std::array<std::string, 3>> many;
  for (int i = 0; i < 10000; ++i) many.push_back({"n" + std::to_string(i), "10.77.1.2", "k"});
  connectThenPush({peersEvent(many)});
  EXPECT_EQ(
      next(R"("phase":"idle")"),
      R"({"event":"state","state":{"phase":"idle","error":{"code":"bad_admission","detail":"peers"}}})");
}

TEST_F(Configure, PathChangesAreReported) {
  start();
  connect(1);
  {
    std::lock_guard lock(node(0)->mu);
    engine::Key k;
    k.fill(kBee);
    node(0)->paths[k] = "direct";
  }
  options[0].onPath();
  const std::string ev = next(R"("path":"direct")");
  EXPECT_NE(ev.find(R"("name":"bee")"), std::string::npos) << ev;
  EXPECT_EQ(ev.find(R"("name":"cat","address":"10.77.1.3","key":")" + peerKeyText(kCat) +
                    R"(","fqdn":"cat.lab.mesh.example","path")"),
            std::string::npos)
      << ev;
}

TEST_F(Configure, ExposeAcrossConnections) {
  prepare = [](FakeNode& n, std::size_t) { n.busy = {9999}; };
  start();
  const std::vector<std::pair<std::string, std::string>> idle = {
      {R"({"id":2,"cmd":"expose","port":8080})", R"({"id":2,"result":{}})"},
      {R"({"id":3,"cmd":"expose","port":8080})", R"({"id":3,"result":{}})"},
      {R"({"id":4,"cmd":"unexpose","port":7})", R"({"id":4,"result":{}})"},
      {R"({"id":5,"cmd":"expose","port":0})",
       R"({"error":{"code":"bad_request","detail":"port"},"id":5})"},
      {R"({"id":6,"cmd":"expose","port":"80"})",
       R"({"error":{"code":"bad_request","detail":"port"},"id":6})"},
      {R"({"id":7,"cmd":"unexpose","port":65536})",
       R"({"error":{"code":"bad_request","detail":"port"},"id":7})"},
      {R"({"id":8,"cmd":"filter","incoming":true})",
       R"({"error":{"code":"bad_request","detail":"cmd"},"id":8})"},
  };
  for (const auto& [line, want] : idle) {
    send(line);
    EXPECT_EQ(reply(std::stoi(line.substr(6))), want) << line;
  }
  connect(1);
  EXPECT_TRUE(nodeHas(0, [](FakeNode& n) {
    std::lock_guard lock(n.mu);
    return n.exposed.count(8080) && n.exposed[8080] == "127.0.0.1:8080";
  }));
  send(R"({"id":9,"cmd":"expose","port":9090})");
  EXPECT_EQ(reply(9), R"({"id":9,"result":{}})");
  send(R"({"id":10,"cmd":"expose","port":9999})");
  EXPECT_EQ(reply(10), R"({"error":{"code":"port_busy","detail":"9999"},"id":10})");
  send(R"({"id":11,"cmd":"unexpose","port":8080})");
  EXPECT_EQ(reply(11), R"({"id":11,"result":{}})");
  EXPECT_TRUE(nodeHas(0, [](FakeNode& n) {
    std::lock_guard lock(n.mu);
    return n.exposed.count(9090) && !n.exposed.count(8080);
  }));

  // The next connection exposes what is recorded now: 9090 only.
  connect(12);
  EXPECT_TRUE(nodeHas(1, [](FakeNode& n) {
    std::lock_guard lock(n.mu);
    return n.exposed.size() == 1 && n.exposed.count(9090);
  }));
}

TEST(SystemModeSettings, RefusedOrNotConnected) {
  Harness h;
  h.start("", "", 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"cmd":"expose","port":8080})",
       R"({"error":{"code":"bad_request","detail":"cmd"},"id":1})"},
      {R"({"id":2,"cmd":"unexpose","port":8080})",
       R"({"error":{"code":"bad_request","detail":"cmd"},"id":2})"},
      {R"({"id":3,"cmd":"filter","incoming":true,"tcp":[443,22]})",
       R"({"error":{"code":"not_connected"},"id":3})"},
  };
  for (const auto& [line, want] : cases) {
    h.send(line);
    EXPECT_EQ(h.reply(std::stoi(line.substr(6))), want) << line;
  }
}

}  // namespace
}  // namespace session::testing
