// System mode against the real control server, with fake nodes, interfaces
// and DNS leases: the connected state with the interface and the filter,
// every DNS operation in its place and order, the failures that only system
// mode has, and a failed removal carried into every "idle" state.
#include "session/testing/live_fixture.h"

namespace session::testing {
namespace {

const std::string kIdleState = R"({"event":"state","state":{"phase":"idle"}})";

std::string systemConnect(int id, const std::string& network = "10.77.1.0/24") {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"connect","did":")" + Harness::kDID +
         R"(","subnet":"lab","network":")" + network + "\"}";
}

// The install of the default admission: the zone, the interface, the node's
// name and address, and the address the connection's view gives that name.
std::string install() {
  return "install mesh.example orna0 node1.lab.mesh.example 10.77.1.2 10.77.1.2";
}

class SystemMode : public LiveTest {
 protected:
  void startSystem() {
    prepare = [](FakeNode& n, std::size_t) { n.ifname = "orna0"; };
    start("", "", 1);
  }
  void connectSystem(int id) {
    send(systemConnect(id));
    ASSERT_NE(next("\"phase\":\"connected\""), "");
    ASSERT_NE(reply(id).find("\"result\""), std::string::npos);
  }
};

TEST_F(SystemMode, ConnectsWithInterfaceAndFilterAndUndoesItAll) {
  startSystem();
  send(systemConnect(1));
  const std::string ev = next("\"phase\":\"connected\"");
  ASSERT_NE(ev, "");
  EXPECT_NE(ev.find(R"("control":true,"relay":true,"interface":"orna0",)"
                    R"("filter":{"incoming":false,"tcp":[]}})"),
            std::string::npos)
      << ev;
  EXPECT_NE(reply(1).find("\"interface\":\"orna0\""), std::string::npos);
  EXPECT_EQ(dns->log(), (std::vector<std::string>{"clean", "lock", install()}));
  // The node was made on the connection's interface.
  ASSERT_EQ(dns->interfaces().size(), 1u);
  EXPECT_EQ(options[0].iface, dns->interfaces()[0]);

  send(R"({"id":2,"cmd":"filter","incoming":true,"tcp":[443,22,443]})");
  const std::string filtered = next("\"event\":\"state\"");
  EXPECT_NE(filtered.find(R"("filter":{"incoming":true,"tcp":[22,443]})"), std::string::npos)
      << filtered;
  EXPECT_NE(reply(2).find(R"("filter":{"incoming":true,"tcp":[22,443]})"), std::string::npos);
  {
    auto n = node(0);
    std::lock_guard lock(n->mu);
    ASSERT_EQ(n->filters.size(), 1u);
    EXPECT_TRUE(n->filters[0].incoming);
    EXPECT_EQ(n->filters[0].tcp, (std::vector<std::uint16_t>{22, 443}));
  }

  send(R"({"id":3,"cmd":"disconnect"})");
  EXPECT_EQ(next("\"event\":\"state\""), kIdleState);
  EXPECT_EQ(reply(3), R"({"id":3,"result":{"phase":"idle"}})");
  EXPECT_TRUE(dns->interfaces()[0]->closed());
  EXPECT_EQ(dns->log().back(), "close");
  EXPECT_TRUE(nodeHas(0, [](FakeNode& f) { return f.done().raised(); }));

  EXPECT_FALSE(s->close());
  EXPECT_EQ(dns->log().back(), "guard close");
}

// A "filter" with odd members is refused with the member at fault and
// changes neither the engine's filter nor the state.
TEST_F(SystemMode, FilterRefusesOddMembers) {
  startSystem();
  connectSystem(1);
  const std::size_t from = cursor;
  const std::pair<const char*, const char*> cases[] = {
      {R"("tcp":[22])", "incoming"},
      {R"("incoming":"true")", "incoming"},
      {R"("incoming":1)", "incoming"},
      {R"("incoming":true,"tcp":[0])", "tcp"},
      {R"("incoming":true,"tcp":[65536])", "tcp"},
      {R"("incoming":true,"tcp":[-22])", "tcp"},
      {R"("incoming":true,"tcp":[22.5])", "tcp"},
      {R"("incoming":true,"tcp":[2e1])", "tcp"},
      {R"("incoming":true,"tcp":["22"])", "tcp"},
      {R"("incoming":true,"tcp":[null])", "tcp"},
      {R"("incoming":true,"tcp":22)", "tcp"},
      {R"("incoming":true,"tcp":{"22":true})", "tcp"},
      {R"("incoming":true,"port":22)", "port"},
  };
  int id = 10;
  for (const auto& [members, detail] : cases) {
    SCOPED_TRACE(members);
    send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"filter",)" + members + "}");
    EXPECT_EQ(reply(id), R"({"error":{"code":"bad_request","detail":")" + std::string(detail) +
                             R"("},"id":)" + std::to_string(id) + "}");
    ++id;
  }
  send(R"({"id":2,"cmd":"state"})");
  EXPECT_NE(reply(2).find(R"("filter":{"incoming":false,"tcp":[]})"), std::string::npos);
  {
    std::lock_guard lock(mu);
    for (std::size_t i = from; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("\"event\":\"state\""), std::string::npos) << lines[i];
    }
  }
  auto n = node(0);
  std::lock_guard lock(n->mu);
  EXPECT_TRUE(n->filters.empty());
}

// Each failure of system mode answers "connect"; the state and the DNS
// operations that ran are the failure's own.
TEST(SystemModeLogin, Failures) {
  struct Case {
    const char* name;
    FakeDns::Faults faults;
    std::string network;
    base::Error nodeFailure;
    std::string reply;
    std::string idle;  // the "idle" state event after it
    std::vector<std::string> log;
    bool nodeMade;
  };
  const std::string dnsIdle =
      R"({"event":"state","state":{"phase":"idle","error":{"code":"dns_failed","detail":"clean broke"}}})";
  const Case cases[] = {
      {"leftovers cannot be cleaned",
       {"clean broke", "", "", ""},
       "10.77.1.0/24",
       {},
       R"({"error":{"code":"dns_failed","detail":"clean broke"},"id":1})",
       dnsIdle,
       {"clean"},
       false},
      {"lock cannot be taken",
       {"", "busy: held", "", ""},
       "10.77.1.0/24",
       {},
       R"({"error":{"code":"dns_failed","detail":"busy: held"},"id":1})",
       kIdleState,
       {"clean", "lock", "close"},
       false},
      {"zone cannot be installed",
       {"", "", "configure: DnsQueryEx timeout", ""},
       "10.77.1.0/24",
       {},
       R"({"error":{"code":"dns_failed","detail":"configure: DnsQueryEx timeout"},"id":1})",
       kIdleState,
       {"clean", "lock", install(), "close"},
       true},
      {"admitted network differs",
       {},
       "10.1.2.0/24",
       {},
       R"({"error":{"code":"network_mismatch","detail":"10.77.1.0/24"},"id":1})",
       kIdleState,
       {"clean", "close"},
       false},
      {"interface setup step fails",
       {},
       "10.77.1.0/24",
       sys::stepError("address", base::Error("CreateUnicastIpAddressEntry\n  error win32:5")),
       R"({"error":{"code":"interface_failed","detail":"address: CreateUnicastIpAddressEntry error win32:5"},"id":1})",
       kIdleState,
       {"clean", "lock", "close"},
       false},
      {"engine fails otherwise",
       {},
       "10.77.1.0/24",
       base::Error("netstack: no address"),
       R"({"error":{"code":"bad_admission","detail":"node"},"id":1})",
       kIdleState,
       {"clean", "lock", "close"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.prepare = [](FakeNode& n, std::size_t) { n.ifname = "orna0"; };
    h.nodeFailure = c.nodeFailure;
    h.dns->fail(c.faults);
    h.start("", "", 1);
    h.send(systemConnect(1, c.network));
    // The reply and the "idle" state, in whichever order they came.
    const std::size_t from = h.cursor;
    EXPECT_EQ(h.reply(1), c.reply);
    h.cursor = from;
    EXPECT_EQ(h.next("\"phase\":\"idle\""), c.idle);
    EXPECT_EQ(h.dnsLog(c.log.size()), c.log);
    ASSERT_EQ(h.dns->interfaces().size(), 1u);
    EXPECT_TRUE(h.dns->interfaces()[0]->closed());
    EXPECT_EQ(h.node(0) != nullptr, c.nodeMade);
    if (c.nodeMade) {
      EXPECT_TRUE(h.nodeHas(0, [](FakeNode& f) { return f.done().raised(); }));
    }
  }
}

// A failed removal is reported by "disconnect" and in every "idle" state
// until a "connect" cleans; the guard's report is what close() returns.
TEST_F(SystemMode, FailedRemovalStaysInIdleUntilACleanConnect) {
  startSystem();
  dns->fail({"", "", "", "cleanup: nrpt.list refused left=1"});
  connectSystem(1);
  dns->fail({});
  const std::string failed =
      R"({"code":"dns_failed","detail":"cleanup: nrpt.list refused left=1"})";
  send(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_EQ(next("\"event\":\"state\""),
            R"({"event":"state","state":{"phase":"idle","error":)" + failed + "}}");
  EXPECT_EQ(reply(2), R"({"error":)" + failed + R"(,"id":2})");
  send(R"({"id":3,"cmd":"state"})");
  EXPECT_EQ(reply(3), R"({"id":3,"result":{"phase":"idle","error":)" + failed + "}}");

  // The next connection's clean succeeds and clears it.
  send(systemConnect(4));
  EXPECT_EQ(next("\"event\":\"state\""),
            R"({"event":"state","state":{"phase":"connecting","subnet":{"name":"lab"}}})");
  EXPECT_NE(next("\"phase\":\"connected\""), "");
  send(R"({"id":5,"cmd":"disconnect"})");
  EXPECT_EQ(next("\"event\":\"state\""), kIdleState);
  EXPECT_EQ(reply(5), R"({"id":5,"result":{"phase":"idle"}})");

  dns->guardError = "cleanup: own DNS configuration may remain";
  EXPECT_EQ(s->close().text(), "cleanup: own DNS configuration may remain");
}

// A "connect" whose clean-up is still running is answered by the teardown of
// a "disconnect"; the clean-up's late outcome starts nothing, and the
// disconnect reports once the lease's removal, queued behind it, has run.
TEST_F(SystemMode, DisconnectDuringTheCleanUp) {
  startSystem();
  base::Event gate;
  dns->holdCleans(gate);
  send(systemConnect(1));
  EXPECT_EQ(dnsLog(1), std::vector<std::string>{"clean"});  // not ASSERT: the gate must open
  send(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_EQ(reply(1), R"({"error":{"code":"cancelled"},"id":1})");
  gate.raise();
  EXPECT_EQ(next("\"event\":\"state\""), kIdleState);  // never "connecting"
  EXPECT_EQ(reply(2), R"({"id":2,"result":{"phase":"idle"}})");
  EXPECT_EQ(dns->log(), (std::vector<std::string>{"clean", "close"}));
  EXPECT_EQ(node(0), nullptr);
  EXPECT_TRUE(dns->interfaces()[0]->closed());
}

// "cancel" of a pending "connect": its "cancelled", "idle" once the lease's
// removal has run, then the cancel's own reply.
TEST_F(SystemMode, CancelOfAPendingConnectKeepsItsOrder) {
  startSystem();
  base::Event gate;
  dns->holdCleans(gate);
  send(systemConnect(1));
  EXPECT_EQ(dnsLog(1), std::vector<std::string>{"clean"});  // not ASSERT: the gate must open
  send(R"({"id":2,"cmd":"cancel","target":1})");
  gate.raise();
  EXPECT_EQ(next("\"id\":"), R"({"error":{"code":"cancelled"},"id":1})");
  EXPECT_EQ(next("\"event\":\"state\""), kIdleState);
  EXPECT_EQ(next("\"id\":"), R"({"id":2,"result":{}})");
}

// A "disconnect" while an earlier one's removal still runs answers after
// it, with the failure that removal left: with nothing connected there is
// nothing of its own to remove, but the outcome it reports is not known yet.
TEST_F(SystemMode, DisconnectWaitsForAnEarlierRemoval) {
  startSystem();
  dns->fail({"", "", "", "close broke"});
  connectSystem(1);
  base::Event gate;
  dns->holdCloses(gate);
  send(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_EQ(dnsLog(4).back(), "close");  // held; not ASSERT: the gate must open
  send(R"({"id":3,"cmd":"disconnect"})");
  send(R"({"id":4,"cmd":"state"})");
  EXPECT_NE(reply(4), "");  // the second "disconnect" has run its step
  gate.raise();
  const std::string failed = R"({"code":"dns_failed","detail":"close broke"})";
  const std::string idle = R"({"event":"state","state":{"phase":"idle","error":)" + failed + "}}";
  EXPECT_EQ(next("\"event\":\"state\""), idle);
  EXPECT_EQ(next("\"id\":"), R"({"error":)" + failed + R"(,"id":2})");
  EXPECT_EQ(next("\"event\":\"state\""), idle);
  EXPECT_EQ(next("\"id\":"), R"({"error":)" + failed + R"(,"id":3})");
}

// "idle" is reported only once the connection's interface has closed: with
// the interface's close held, neither the state event nor the reply that
// follows it comes, whichever way the connection ends.
TEST(SystemModeTeardown, IdleWaitsForTheInterfacesClose) {
  const struct {
    const char* name;
    FakeDns::Faults faults;
    bool connectFirst;
    int answered;  // the command whose reply follows the "idle" state
    std::string idle, reply;
  } cases[] = {
      {"leftovers cannot be cleaned",
       {"clean broke", "", "", ""},
       false,
       1,
       R"({"event":"state","state":{"phase":"idle","error":{"code":"dns_failed","detail":"clean broke"}}})",
       R"({"error":{"code":"dns_failed","detail":"clean broke"},"id":1})"},
      {"disconnect", {}, true, 2, kIdleState, R"({"id":2,"result":{"phase":"idle"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.prepare = [](FakeNode& n, std::size_t) { n.ifname = "orna0"; };
    h.dns->fail(c.faults);
    base::Event gate;
    h.dns->holdInterfaceCloses(gate);
    h.start("", "", 1);
    h.send(systemConnect(1));
    if (c.connectFirst) {
      ASSERT_NE(h.reply(1).find("\"result\""), std::string::npos);
      h.send(R"({"id":2,"cmd":"disconnect"})");
    }
    const std::size_t from = h.cursor;
    EXPECT_TRUE(basetest::eventually([&] {
      const auto ifaces = h.dns->interfaces();
      return !ifaces.empty() && ifaces[0]->closing();
    }));
    // Every step posted so far has run once this command is answered.
    h.send(R"({"id":9,"cmd":"state"})");
    EXPECT_NE(h.reply(9), "");
    {
      std::lock_guard lock(h.mu);
      for (std::size_t i = from; i < h.lines.size(); ++i) {
        EXPECT_EQ(h.lines[i].find(R"("event":"state","state":{"phase":"idle")"), std::string::npos)
            << "idle while the interface was still closing";
        EXPECT_FALSE(Harness::isReply(h.lines[i], c.answered)) << h.lines[i];
      }
    }
    gate.raise();
    h.cursor = from;
    EXPECT_EQ(h.next("\"event\":\"state\""), c.idle);
    EXPECT_EQ(h.reply(c.answered), c.reply);
    EXPECT_TRUE(h.dns->interfaces()[0]->closed());
  }
}

// The session's end removes the DNS configuration before its last "idle"
// state, which carries a failed removal, and before the guard closes.
TEST_F(SystemMode, SessionEndRemovesBeforeTheLastIdle) {
  startSystem();
  dns->fail({"", "", "", "close broke"});
  connectSystem(1);
  EXPECT_FALSE(s->close());
  EXPECT_EQ(
      next("\"phase\":\"idle\""),
      R"({"event":"state","state":{"phase":"idle","error":{"code":"dns_failed","detail":"close broke"}}})");
  const auto log = dns->log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "close");
  EXPECT_EQ(log.back(), "guard close");
}

}  // namespace
}  // namespace session::testing
