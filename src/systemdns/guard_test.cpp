// The guard and its leases over a scripted platform: the dirty flag, the
// closed checks, the errors passed on or wrapped, the time limits handed to
// the platform, and the turns that keep operations one at a time.
#include "systemdns/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/async.h"

namespace systemdns {
namespace {

using namespace std::chrono_literals;

// Records every call; fails a call when told to.
struct Script {
  std::vector<std::string> calls;
  base::Error lockErr, cleanupErr, installErr, listenErr;
  std::vector<base::Context::Clock::duration> limits;  // time left at each cleanup and install
  int unlocks = 0;
  int stops = 0;
};

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  base::Result<Procedure> lock() override {
    s_->calls.push_back("lock");
    if (s_->lockErr) return s_->lockErr;
    return Procedure([s = s_] { ++s->unlocks; });
  }
  base::Error install(const base::Context& ctx, std::string_view zone, std::string_view ifname,
                      const Self& self) override {
    s_->calls.push_back("install " + std::string(zone) + " " + std::string(ifname) + " " +
                        self.name);
    noteLimit(ctx);
    return s_->installErr;
  }
  base::Error cleanup(const base::Context& ctx, std::string_view ifname,
                      std::vector<std::string>&) override {
    s_->calls.push_back("cleanup " + std::string(ifname));
    noteLimit(ctx);
    return s_->cleanupErr;
  }
  base::Result<Procedure> listen(lan::ViewProc) override {
    s_->calls.push_back("listen");
    if (s_->listenErr) return s_->listenErr;
    return Procedure([s = s_] { ++s->stops; });
  }

 private:
  void noteLimit(const base::Context& ctx) {
    s_->limits.push_back(ctx.deadline() ? *ctx.deadline() - base::Context::Clock::now()
                                        : base::Context::Clock::duration::max());
  }
  std::shared_ptr<Script> s_;
};

// A guard over the fake platform, with one lease.
struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Guard> guard = Guard::create(std::make_unique<FakePlatform>(script));
  std::shared_ptr<Lease> lease = guard->lease();
  base::Context bg = base::Context::background();
  Self self{"node.family.mesh.example", boost::asio::ip::make_address_v4("10.0.0.1")};

  base::Error install() { return lease->install(bg, "mesh.example", "Orna", self, nullptr); }
  std::vector<std::string> calls() { return std::exchange(script->calls, {}); }
};

class GuardTest : public ::testing::Test, public Rig {};

using Calls = std::vector<std::string>;

TEST_F(GuardTest, FreshGuardClosesClean) {
  EXPECT_FALSE(guard->close());
  EXPECT_TRUE(calls().empty());
}

TEST_F(GuardTest, DirtyThroughLockInstallCleanAndClose) {
  // The first lock takes the system-wide lock and cleans at once.
  EXPECT_FALSE(lease->lock(bg));
  EXPECT_EQ(calls(), (Calls{"lock", "cleanup "}));
  // Clean now, and a second lock, have nothing to do.
  EXPECT_FALSE(lease->clean(bg));
  EXPECT_FALSE(guard->lease()->lock(bg));
  EXPECT_TRUE(calls().empty());

  EXPECT_FALSE(install());
  EXPECT_EQ(calls(), (Calls{"listen", "install mesh.example Orna node.family.mesh.example"}));
  // Closing the lease stops the responder and cleans for its interface.
  EXPECT_FALSE(lease->close());
  EXPECT_EQ(script->stops, 1);
  EXPECT_EQ(calls(), (Calls{"cleanup Orna"}));

  // Installing marks the guard dirty; a clean in between leaves the close
  // nothing to remove.
  auto next = guard->lease();
  EXPECT_FALSE(next->install(bg, "mesh.example", "Orna", self, nullptr));
  calls();
  EXPECT_FALSE(next->clean(bg));
  EXPECT_EQ(calls(), (Calls{"cleanup "}));
  EXPECT_FALSE(next->close());
  EXPECT_EQ(script->stops, 2);
  EXPECT_TRUE(calls().empty());

  EXPECT_FALSE(guard->close());
  EXPECT_EQ(script->unlocks, 1);
}

TEST_F(GuardTest, FailedCleanupKeepsTheGuardDirty) {
  script->cleanupErr = base::Error("nrpt.list refused left=1 0 ms");
  auto err = lease->lock(bg);
  EXPECT_EQ(err.text(), "cleanup: nrpt.list refused left=1 0 ms");
  EXPECT_TRUE(err.is(script->cleanupErr));
  // Still dirty: every clean tries again, and the close reports it.
  EXPECT_TRUE(lease->clean(bg));
  EXPECT_EQ(calls(), (Calls{"lock", "cleanup ", "cleanup "}));
  EXPECT_EQ(guard->close().text(), "cleanup: own DNS configuration may remain");
  EXPECT_EQ(script->unlocks, 1);
}

TEST_F(GuardTest, FailedLockIsPassedOnUnchangedAndLeavesTheGuardClean) {
  script->lockErr =
      base::Error::withCause("busy: WaitForSingleObject refused held 0 ms", busyError());
  auto err = lease->lock(bg);
  EXPECT_TRUE(err.is(script->lockErr));
  EXPECT_EQ(err.text(), script->lockErr.text());
  EXPECT_EQ(calls(), (Calls{"lock"}));
  // The busy error stays findable through the callers' wrappings.
  EXPECT_TRUE(base::Error::wrap("dns: ", base::Error::wrap("connect: ", err)).is(busyError()));
  EXPECT_FALSE(base::Error("busy").is(busyError()));
  EXPECT_FALSE(guard->close());
  EXPECT_EQ(script->unlocks, 0);
}

TEST_F(GuardTest, CleaningWithoutTheLockFails) {
  // Installed without a lock: dirty, but nothing may be cleaned.
  EXPECT_FALSE(install());
  EXPECT_EQ(lease->close().text(), "cleanup: lock released");
  EXPECT_EQ(calls(), (Calls{"listen", "install mesh.example Orna node.family.mesh.example"}));
  EXPECT_EQ(script->stops, 1);
  EXPECT_EQ(guard->close().text(), "cleanup: own DNS configuration may remain");
}

TEST_F(GuardTest, ListenFailureChangesNothing) {
  ASSERT_FALSE(lease->lock(bg));
  calls();
  script->listenErr = base::Error("lan.Listen error win32:10048 3 ms");
  EXPECT_EQ(install().text(), "listen: lan.Listen error win32:10048 3 ms");
  EXPECT_EQ(calls(), (Calls{"listen"}));
  EXPECT_FALSE(lease->close());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(script->stops, 0);
  EXPECT_FALSE(guard->close());
}

TEST_F(GuardTest, FailedInstallKeepsTheResponderUntilTheLeaseCloses) {
  ASSERT_FALSE(lease->lock(bg));
  calls();
  script->installErr = base::Error("configure: DnsQueryEx timeout 3000 ms; nrpt.write ok 1 ms");
  EXPECT_TRUE(install().is(script->installErr));
  EXPECT_EQ(script->stops, 0);
  EXPECT_FALSE(lease->close());
  EXPECT_EQ(script->stops, 1);
  EXPECT_EQ(calls(), (Calls{"listen", "install mesh.example Orna node.family.mesh.example",
                            "cleanup Orna"}));
  EXPECT_FALSE(guard->close());
}

TEST_F(GuardTest, CleanupAndInstallRunWithinFiveSeconds) {
  ASSERT_FALSE(lease->lock(bg));
  ASSERT_FALSE(install());
  ASSERT_FALSE(lease->close());  // the close's cleaning is limited too
  ASSERT_EQ(script->limits.size(), 3u);
  for (auto left : script->limits) {
    EXPECT_LE(left, 5s);
    EXPECT_GT(left, 4s);
  }
}

TEST(Guard, OperationsAfterAnEndRefuse) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> end;
  };
  const Case cases[] = {
      {"guard closed", [](Rig& t) { EXPECT_FALSE(t.guard->close()); }},
      {"lease closed", [](Rig& t) { EXPECT_FALSE(t.lease->close()); }},
      {"context ended",
       [](Rig& t) {
         t.bg = base::Context::withCancel(t.bg);
         t.bg.cancel();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    c.end(t);
    for (auto err : {t.lease->lock(t.bg), t.lease->clean(t.bg), t.install()}) {
      EXPECT_TRUE(err.is(base::canceledError()));
      EXPECT_EQ(err.text(), "context canceled");
    }
    EXPECT_TRUE(t.calls().empty());
  }
}

TEST_F(GuardTest, ClosingTheGuardLeavesLaterLeasesRefused) {
  ASSERT_FALSE(lease->lock(bg));
  EXPECT_FALSE(guard->close());
  EXPECT_EQ(script->unlocks, 1);
  EXPECT_EQ(guard->lease()->lock(bg).text(), "context canceled");
  EXPECT_EQ(calls(), (Calls{"lock", "cleanup "}));
}

TEST(Turns, HandedOutInTheOrderAsked) {
  Turns turns;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, mostInside{0};
  std::vector<std::thread> takers;
  std::atomic<int> queued{0};
  {
    auto first = turns.take();
    for (int i = 0; i < 3; ++i) {
      // Each taker asks only once the one before it is waiting.
      takers.emplace_back([&, i] {
        queued = i + 1;
        auto turn = turns.take();
        const int now = ++inside;
        mostInside = std::max(mostInside.load(), now);
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        --inside;
      });
      ASSERT_TRUE(basetest::eventually([&] { return queued == i + 1; }));
      ASSERT_TRUE(basetest::eventually([&] { return turns.waiting() == std::size_t(i + 1); }));
    }
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());  // nobody got in while the first turn was held
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(mostInside, 1);
}

}  // namespace
}  // namespace systemdns
