// The Windows platform's algorithms over fake calls: a registry of NRPT
// rules, a resolver that answers when told, and a firewall whose changes can
// be held back. Time limits are shortened where a test waits one out.
#include "systemdns/win_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/async.h"
#include "reason/diag.h"
#include "reason/errors.h"

namespace systemdns {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Address = boost::asio::ip::address_v4;
using Strings = std::vector<std::string>;

// What the fake calls see and change. Steps with a limit call from threads of
// their own, so everything is under `mu`.
struct FakeWindows {
  std::mutex mu;
  std::vector<wincall::Rule> registry;
  Strings log;
  int answerAfter = 0;  // queries that find nothing before the node's address appears; -1: never
  int queries = 0;
  Strings undeletable;  // keys whose deletion fails
  base::Error listingErr;
  base::Event firewallGo = [] {
    base::Event e;
    e.raise();
    return e;
  }();
  int firewallDone = 0;

  void note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  Strings takeLog() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
  int queryCount() {
    std::lock_guard lock(mu);
    return queries;
  }
  Strings keys() {
    std::lock_guard lock(mu);
    Strings k;
    for (const auto& r : registry) k.push_back(r.key);
    return k;
  }
};

const Address kNodeAddress = boost::asio::ip::make_address_v4("10.0.0.1");

Calls fakeCalls(const std::shared_ptr<FakeWindows>& w) {
  Calls c;
  c.lock = [w]() -> base::Result<Platform::Procedure> {
    w->note("lock");
    return Platform::Procedure([w] { w->note("unlock"); });
  };
  c.listen = [w](lan::ViewProc) -> base::Result<Platform::Procedure> {
    w->note("listen");
    return Platform::Procedure([w] { w->note("stop"); });
  };
  c.writeRule = [w](std::string_view key, std::string_view ns, std::string_view server,
                    std::string_view name) {
    w->note("writeRule " + std::string(key) + " " + std::string(ns) + " " + std::string(server) +
            " " + std::string(name));
    std::lock_guard lock(w->mu);
    w->registry.push_back({std::string(key), std::string(name), ""});
    return base::Error();
  };
  c.rules = [w] {
    w->note("rules");
    std::lock_guard lock(w->mu);
    return wincall::RuleListing{w->registry, w->listingErr};
  };
  c.deleteRule = [w](std::string_view key) -> base::Error {
    w->note("deleteRule " + std::string(key));
    std::lock_guard lock(w->mu);
    if (std::find(w->undeletable.begin(), w->undeletable.end(), key) != w->undeletable.end()) {
      return reason::systemError(5, "access denied");
    }
    std::erase_if(w->registry, [&](const wincall::Rule& r) { return r.key == key; });
    return {};
  };
  c.query = [w](std::string_view name) -> base::Result<std::vector<Address>> {
    std::lock_guard lock(w->mu);
    const int n = w->queries++;
    if (n == 0) w->log.push_back("query " + std::string(name));
    if (w->answerAfter < 0 || n < w->answerAfter) return reason::systemError(9003, "no such name");
    return std::vector<Address>{boost::asio::ip::make_address_v4("10.9.9.9"), kNodeAddress};
  };
  c.flush = [w] {
    w->note("flush");
    return base::Error();
  };
  c.allow = [w](std::string_view rule, std::string_view ifname) {
    w->note("allow " + std::string(rule) + " " + std::string(ifname));
    w->firewallGo.blockingWait();
    std::lock_guard lock(w->mu);
    ++w->firewallDone;
    return base::Error();
  };
  c.disallow = [w](std::string_view rule, std::string_view former) {
    w->note("disallow " + std::string(rule) + " " + std::string(former));
    return base::Error();
  };
  return c;
}

class WinDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reason::setDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(diagMu);
      diag.emplace_back(line);
    });
  }
  void TearDown() override {
    win->firewallGo.raise();  // a held-back firewall change may finish
    reason::setDiagnosticSink({});
  }

  // A guard over the platform, locked (which cleans once), with the logs cleared.
  std::shared_ptr<Lease> lockedLease() {
    guard = Guard::create(WinDns::create(fakeCalls(win), waits, fw));
    auto lease = guard->lease();
    auto err = lease->lock(bg);
    EXPECT_FALSE(err) << err.text();
    win->takeLog();
    std::lock_guard lock(diagMu);
    diag.clear();
    return lease;
  }
  base::Error install(Lease& lease) {
    return lease.install(bg, "mesh.example", "Orna", self, nullptr);
  }
  Strings diagLines() {
    std::lock_guard lock(diagMu);
    return diag;
  }

  std::shared_ptr<FakeWindows> win = std::make_shared<FakeWindows>();
  Waits waits;
  reason::Order fw;
  std::shared_ptr<Guard> guard;
  base::Context bg = base::Context::background();
  Self self{"node.family.mesh.example", kNodeAddress};
  std::mutex diagMu;
  Strings diag;
};

const std::string kKey(kRuleKey);

TEST_F(WinDnsTest, InstallWritesTheRuleWaitsForTheResolverFlushesAndOpensTheFirewall) {
  win->answerAfter = 2;  // the resolver knows the name from the third query on
  auto lease = lockedLease();
  auto err = install(*lease);
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(win->takeLog(),
              ElementsAre("listen", "writeRule " + kKey + " .mesh.example 127.0.0.1 Orna Net",
                          "query node.family.mesh.example", "flush", "allow Orna Net Orna"));
  EXPECT_EQ(win->queryCount(), 3);
  EXPECT_THAT(diagLines(),
              ElementsAre(MatchesRegex("net: configure: DnsQueryEx ok [0-9]+ ms\n"),
                          MatchesRegex("net: configure: DnsFlushResolverCache ok [0-9]+ ms\n"),
                          MatchesRegex("net: configure: firewall.add ok [0-9]+ ms\n")));
}

TEST_F(WinDnsTest, InstallSucceedsWhenTheFirewallAdditionOverrunsItsLimit) {
  waits.allow = 50ms;
  win->firewallGo = base::Event();  // held back until the test lets it go
  auto lease = lockedLease();
  auto err = install(*lease);
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(diagLines().back(), MatchesRegex("net: configure: firewall.add timeout [0-9]+ ms\n"));
  // The addition goes on in its turn and finishes once let go.
  win->firewallGo.raise();
  EXPECT_TRUE(basetest::eventually([&] {
    std::lock_guard lock(win->mu);
    return win->firewallDone == 1;
  }));
}

TEST_F(WinDnsTest, ResolverThatNeverAnswersFailsTheInstallAndTheRuleStaysUntilTheLeaseCloses) {
  waits.query = 300ms;
  win->answerAfter = -1;
  auto lease = lockedLease();
  auto err = install(*lease);
  EXPECT_THAT(err.text(),
              MatchesRegex("configure: DnsQueryEx timeout [0-9]+ ms; nrpt.write ok [0-9]+ ms"));
  EXPECT_TRUE(err.is(base::deadlineExceededError()));
  EXPECT_GT(win->queryCount(), 1);  // asked again after each pause
  EXPECT_THAT(win->keys(), ElementsAre(kKey));
  EXPECT_THAT(win->takeLog(),
              ElementsAre("listen", StartsWith("writeRule "), "query node.family.mesh.example"));

  EXPECT_FALSE(lease->close());
  EXPECT_TRUE(win->keys().empty());
  EXPECT_THAT(win->takeLog(), ElementsAre("stop", "rules", "deleteRule " + kKey,
                                          "disallow Orna Net Orna Deck", "rules", "flush"));
  EXPECT_FALSE(guard->close());
}

TEST_F(WinDnsTest, CleanupRemovesOwnRulesOnly) {
  win->registry = {
      {"{7774ced7-906c-40cf-8fad-1c7ef54f81bf}", "", ""},   // the fixed key, other case: ours
      {"{AAAA}", "Orna Net LAN", "orna-net lan-dns/1"},     // the LAN rule: ours
      {"{BBBB}", "Orna Net LAN", "another comment"},        // not ours
      {"{CCCC}", "orna net lan", "orna-net lan-dns/1"},     // title in other case: not ours
      {"{EEEE}", "Orna Net LAN ", "orna-net lan-dns/1"},    // title not exact: not ours
      {"{DDDD}", "Orna Net", ""},                           // another key with our name: not ours
      {"{7774CED7-906C-40CF-8FAD-1C7EF54F81BF}x", "", ""},  // a longer key: not ours
  };
  auto lease = lockedLease();  // the lock's clean did the work
  EXPECT_THAT(win->keys(), ElementsAre("{BBBB}", "{CCCC}", "{EEEE}", "{DDDD}",
                                       "{7774CED7-906C-40CF-8FAD-1C7EF54F81BF}x"));
  guard = Guard::create(WinDns::create(fakeCalls(win), waits, fw));
  EXPECT_FALSE(guard->lease()->lock(bg));
  // Nothing of ours left: no deletion and no flush.
  EXPECT_THAT(win->takeLog(), ElementsAre("lock", "rules", "disallow Orna Net Orna Deck", "rules"));
}

TEST_F(WinDnsTest, CleanupThatCannotDeleteFailsWithTheRulesLeftAndGoesOn) {
  win->registry = {{"{AAAA}", "Orna Net LAN", "orna-net lan-dns/1"}, {kKey, "Orna Net", ""}};
  win->undeletable = {kKey};
  guard = Guard::create(WinDns::create(fakeCalls(win), waits, fw));
  auto err = guard->lease()->lock(bg);
  EXPECT_THAT(err.text(), StartsWith("cleanup: nrpt.list refused left=1 "));
  EXPECT_THAT(err.text(), HasSubstr("; nrpt.delete error win32:5 "));
  const auto* refused = err.as<reason::Refused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, "left=1");
  // The earlier steps all ran; the failed listing ends it before the flush.
  EXPECT_THAT(win->takeLog(),
              ElementsAre("lock", "rules", "deleteRule {AAAA}", "deleteRule " + kKey,
                          "disallow Orna Net Orna Deck", "rules"));
  EXPECT_THAT(win->keys(), ElementsAre(kKey));
  EXPECT_EQ(guard->close().text(), "cleanup: own DNS configuration may remain");
}

TEST_F(WinDnsTest, FirstListingThatFailsPartWayStillRemovesWhatItFound) {
  win->registry = {{kKey, "Orna Net", ""}};
  win->listingErr = reason::systemError(5, "access denied");
  guard = Guard::create(WinDns::create(fakeCalls(win), waits, fw));
  auto lease = guard->lease();
  // The second listing fails the same way, and that fails the cleanup.
  auto err = lease->lock(bg);
  EXPECT_THAT(err.text(), StartsWith("cleanup: nrpt.list error win32:5 "));
  EXPECT_TRUE(win->keys().empty());
  {
    std::lock_guard lock(win->mu);
    win->listingErr = {};
  }
  EXPECT_FALSE(lease->clean(bg));
  EXPECT_FALSE(guard->close());
}

TEST_F(WinDnsTest, ListenFailureIsTraced) {
  Calls c = fakeCalls(win);
  c.listen = [](lan::ViewProc) -> base::Result<Platform::Procedure> {
    return reason::systemError(10048, "address in use");
  };
  guard = Guard::create(WinDns::create(std::move(c), waits, fw));
  auto lease = guard->lease();
  ASSERT_FALSE(lease->lock(bg));
  EXPECT_THAT(install(*lease).text(),
              MatchesRegex("listen: lan.Listen error win32:10048 [0-9]+ ms"));
  EXPECT_FALSE(lease->close());
  EXPECT_FALSE(guard->close());
}

}  // namespace
}  // namespace systemdns
