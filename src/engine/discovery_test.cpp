#include "engine/discovery.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

Addr v4(const char* a, std::uint16_t port) { return Addr(ip::make_address(a), port); }

TEST(SchedTest, BacksOffAndResetsOnSuccess) {
  Mono t0 = Mono{} + 1000s;
  Sched s;
  EXPECT_TRUE(s.isDue(t0));
  Mono now = t0;
  std::vector<long> gaps;
  for (int i = 0; i < 8; ++i) {
    s.advance(now, false);
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.next - now).count());
    now = s.next;
  }
  EXPECT_EQ(gaps, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  s.advance(now, true);
  EXPECT_EQ(s.next, now + 5s);
  EXPECT_EQ(s.attempts, 0);
  s.advance(now, false);
  EXPECT_EQ(s.next, now + 1s);
}

class PeerTest : public ::testing::Test {
 protected:
  Mono t0_ = Mono{} + 1000s;
  Peer p_;
  std::uint8_t counter_ = 0;
  TxidSource txid_ = [this] { return Txid{++counter_}; };
  // Never repeats, for tests that send more than 255 pings.
  std::uint64_t serial_ = 0;
  TxidSource unique_ = [this] {
    Txid t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(serial_ >> (8 * i));
    t.back() = 0xA5;
    ++serial_;
    return t;
  };

  std::vector<Ping> due(Mono now, bool live = true) { return p_.due(now, live, txid_); }
  static std::vector<std::optional<Addr>> targets(const std::vector<Ping>& ps) {
    std::vector<std::optional<Addr>> out;
    for (const Ping& p : ps) out.push_back(p.to);
    return out;
  }
  // Proves the direct path to `a` at `now` with a fresh ping and its pong.
  void prove(const Addr& a, Mono now) {
    p_.pings[Txid{200}] = {Txid{200}, a, now};
    p_.pong(a, now, Txid{200});
  }
};

TEST_F(PeerTest, PingsEveryCandidateThenTheRelay) {
  p_.cands = {v4("192.0.2.1", 1), v4("192.0.2.2", 2)};
  auto first = due(t0_);
  EXPECT_EQ(targets(first), (std::vector<std::optional<Addr>>{v4("192.0.2.1", 1),
                                                              v4("192.0.2.2", 2), std::nullopt}));
  EXPECT_EQ(p_.pings.size(), 3u);
  EXPECT_TRUE(due(t0_ + 999ms).empty());  // nothing due before the back-off step
  EXPECT_EQ(due(t0_ + 1s).size(), 3u);
  EXPECT_TRUE(due(t0_ + 1s, /*live=*/false).empty());
}

TEST_F(PeerTest, DirectPongProvesOnlyFromThePingedAddress) {
  p_.cands = {v4("192.0.2.1", 1)};
  auto sent = due(t0_);
  p_.pong(v4("192.0.2.99", 1), t0_, sent[0].txid);  // another source
  EXPECT_FALSE(p_.direct);
  p_.pong(std::nullopt, t0_, sent[0].txid);  // a direct ping answered through the relay
  EXPECT_EQ(p_.path(t0_, true), "relay");
  EXPECT_FALSE(p_.direct);

  sent = due(t0_ + 1s);
  p_.pong(v4("192.0.2.1", 1), t0_ + 1s, sent[0].txid);
  EXPECT_EQ(p_.direct, v4("192.0.2.1", 1));
  EXPECT_EQ(p_.path(t0_ + 1s, true), "direct");
  EXPECT_EQ(p_.viaUDP.next, t0_ + 6s);                  // next direct ping 5 s after the pong
  p_.pong(v4("192.0.2.1", 1), t0_ + 1s, sent[0].txid);  // a second pong for the same ping
  EXPECT_EQ(p_.directAt, t0_ + 1s);
}

TEST_F(PeerTest, LatePongsAreIgnoredAndOldPingsForgotten) {
  p_.cands = {v4("192.0.2.1", 1)};
  auto sent = due(t0_);
  p_.pong(v4("192.0.2.1", 1), t0_ + 5s + 1ms, sent[0].txid);
  EXPECT_FALSE(p_.direct);
  due(t0_ + 5s + 1ms);
  EXPECT_EQ(p_.pings.count(sent[0].txid), 0u);
}

TEST_F(PeerTest, DirectPathLivesFifteenSeconds) {
  prove(v4("192.0.2.1", 1), t0_);
  EXPECT_TRUE(p_.directAlive(t0_ + 15s, true));
  EXPECT_FALSE(p_.directAlive(t0_ + 15s + 1ms, true));
  EXPECT_FALSE(p_.directAlive(t0_, false));  // an expired ticket ends it
  EXPECT_EQ(p_.path(t0_ + 16s, true), "");
  p_.relayAt = t0_ + 10s;
  EXPECT_EQ(p_.path(t0_ + 16s, true), "relay");
  EXPECT_EQ(p_.path(t0_ + 25s + 1ms, true), "");
  p_.reopen(t0_ + 1s);
  EXPECT_FALSE(p_.directAlive(t0_ + 1s, true));
  EXPECT_TRUE(p_.viaUDP.isDue(t0_ + 1s));
}

TEST_F(PeerTest, AliveDirectPathIsPingedAloneUnlessRechecking) {
  p_.cands = {v4("192.0.2.1", 1), v4("192.0.2.2", 2)};
  p_.viaRelay.next = t0_ + 1h;
  prove(v4("192.0.2.7", 7), t0_);
  EXPECT_TRUE(due(t0_ + 4s).empty());
  EXPECT_EQ(targets(due(t0_ + 5s)), (std::vector<std::optional<Addr>>{v4("192.0.2.7", 7)}));

  p_.recheck = true;
  p_.viaUDP.next = t0_ + 5s;
  // Every candidate, and the proven address that is not among them.
  EXPECT_EQ(targets(due(t0_ + 5s)),
            (std::vector<std::optional<Addr>>{v4("192.0.2.1", 1), v4("192.0.2.2", 2),
                                              v4("192.0.2.7", 7)}));
}

TEST_F(PeerTest, CandidateListsSetRecheckWhenTheyChange) {
  auto a = v4("192.0.2.1", 1), b = v4("192.0.2.2", 2);
  p_.viaUDP.next = t0_ + 1h;
  p_.takeCandidates({a, b}, t0_);
  EXPECT_TRUE(p_.recheck);
  EXPECT_TRUE(p_.viaUDP.isDue(t0_));
  p_.recheck = false;
  p_.takeCandidates({a, b}, t0_);
  EXPECT_FALSE(p_.recheck);
  p_.takeCandidates({b, a}, t0_);  // same entries, other order
  EXPECT_TRUE(p_.recheck);
}

// One captured candidates message replayed: at one instant it is answered
// once; over several seconds at most once a second, its pass waiting for the
// second to end.
TEST_F(PeerTest, ReplayedCandidatesAreAnsweredAtMostOncePerSecond) {
  std::vector<Addr> list;
  for (std::uint16_t i = 1; i <= kMaxCandidates; ++i) list.push_back(v4("192.0.2.1", i));
  std::size_t answered = 0, direct = 0;
  auto replay = [&](Mono now, int times) {
    for (int i = 0; i < times; ++i) {
      answered += p_.takeCandidates(list, now);
      for (const Ping& pg : p_.due(now, true, unique_)) direct += pg.to.has_value();
    }
  };
  replay(t0_, 3000);
  EXPECT_EQ(answered, 1u);
  EXPECT_EQ(direct, kMaxCandidates);  // one round
  EXPECT_LE(p_.pings.size(), kMaxCandidates + 1);

  // 3,000 more over five seconds, in steps of 250 ms.
  for (int step = 1; step <= 20; ++step) replay(t0_ + step * 250ms, 150);
  EXPECT_EQ(answered, 6u);
  EXPECT_EQ(direct, 6 * kMaxCandidates);
  EXPECT_LE(p_.pings.size(), kMaxPings);

  // A list that arrives within the second is kept; its pass comes when the
  // second ends.
  const Mono last = t0_ + 5s;
  p_.recheck = false;
  p_.viaUDP.next = last + 1h;
  EXPECT_FALSE(p_.takeCandidates({list[0]}, last + 400ms));
  EXPECT_EQ(p_.cands, std::vector<Addr>{list[0]});
  EXPECT_TRUE(p_.recheck);
  EXPECT_TRUE(due(last + 999ms).empty());
  EXPECT_EQ(targets(due(last + 1s)), std::vector<std::optional<Addr>>{list[0]});
}

// Pings that are never answered but keep being sent (here: a replayed direct
// ping makes every pass due at once) stay within the cap, newest kept.
TEST_F(PeerTest, PingTableIsCappedAndKeepsTheNewest) {
  p_.cands = {v4("192.0.2.1", 1), v4("192.0.2.2", 2)};
  Mono now = t0_;
  for (int i = 0; i < 1000; ++i, now += 1ms) {
    p_.learn(v4("192.0.2.1", 1), now, true);
    p_.due(now, true, unique_);
    ASSERT_LE(p_.pings.size(), kMaxPings);
  }
  EXPECT_GT(serial_, 2000u);
  EXPECT_EQ(p_.pings.size(), kMaxPings);
  const Mono newest = now - 1ms;
  for (const auto& [txid, pg] : p_.pings) {
    EXPECT_GE(pg.sent, newest - std::chrono::milliseconds(kMaxPings / 2)) << "an old ping was kept";
  }
}

TEST_F(PeerTest, LearnsPingSourcesUpToSixteen) {
  p_.viaUDP.next = t0_ + 1h;
  for (int i = 0; i < 20; ++i) p_.learn(v4("192.0.2.1", static_cast<std::uint16_t>(i)), t0_, true);
  EXPECT_EQ(p_.cands.size(), 16u);
  EXPECT_TRUE(p_.viaUDP.isDue(t0_));
  p_.learn(p_.cands[0], t0_, true);
  EXPECT_EQ(p_.cands.size(), 16u);

  Peer q;
  q.direct = v4("192.0.2.5", 5);
  q.directAt = t0_;
  q.viaUDP.next = t0_ + 5s;
  q.learn(v4("192.0.2.5", 5), t0_ + 1s, true);  // the proven address is not a new candidate
  EXPECT_TRUE(q.cands.empty());
  EXPECT_EQ(q.viaUDP.next, t0_ + 5s);  // alive: no extra pass
}

TEST_F(PeerTest, UnansweredDirectPassesBackOff) {
  p_.cands = {v4("192.0.2.1", 1)};
  p_.viaRelay.next = t0_ + 1h;
  Mono now = t0_;
  std::vector<long> gaps;
  Mono last = now;
  for (int i = 0; i < 90; ++i, now += 1s) {
    if (!due(now).empty()) {
      if (now != t0_)
        gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - last).count());
      last = now;
    }
  }
  EXPECT_EQ(gaps, (std::vector<long>{1, 2, 4, 8, 16, 30}));
}

// The watch of a direct path that carries traffic: sent to for a second
// with nothing back, it gets a check ping, one at a time; the check's
// verdict comes kCheckWait later unless something was heard.
TEST_F(PeerTest, ADirectPathSentToInSilenceIsCheckedOnce) {
  const Addr direct = v4("192.0.2.1", 1);
  prove(direct, t0_);
  auto check = [&](Mono now) { return p_.check(now, true, txid_); };
  EXPECT_FALSE(check(t0_ + 5s));  // nothing sent: nothing to check
  p_.sentDirect(t0_ + 1s);
  p_.sentDirect(t0_ + 1500ms);  // the silence counts from the first send
  EXPECT_FALSE(check(t0_ + 1999ms));
  auto ping = check(t0_ + 2s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->to, direct);
  EXPECT_EQ(p_.pings.count(ping->txid), 1u);
  EXPECT_FALSE(check(t0_ + 2100ms));  // one at a time
  EXPECT_FALSE(p_.checkFailed(t0_ + 2499ms));
  EXPECT_TRUE(p_.checkFailed(t0_ + 2500ms));

  p_.pong(direct, t0_ + 2010ms, ping->txid);  // answered: nothing failed
  EXPECT_FALSE(p_.checkFailed(t0_ + 3s));
  EXPECT_FALSE(check(t0_ + 4s));

  // Something heard from the path ends the silence.
  p_.sentDirect(t0_ + 4s);
  p_.heardDirect(t0_ + 4500ms);
  EXPECT_FALSE(check(t0_ + 5200ms));
  // An expired ticket, or a path gone back to the relay: nothing to check.
  p_.sentDirect(t0_ + 6s);
  EXPECT_FALSE(p_.check(t0_ + 7s, false, txid_));
  p_.reopen(t0_ + 7s);
  p_.sentDirect(t0_ + 7s);
  EXPECT_FALSE(check(t0_ + 9s));
}

// Candidates answer rounds of pings, in the order of their round trips: the
// first pong finds the path; a rival of a round the path also answered takes
// over if its round trip is below 7/10 of the path's, or about as short
// (below 10/7 of it) if the peer lists it first (the LAN address, before the
// public one, before a source learned from the peer's pings).
TEST_F(PeerTest, TheNearestAnsweringCandidateCarriesThePath) {
  using us = std::chrono::microseconds;
  const Addr lan = v4("10.0.1.3", 40000), outside = v4("100.0.0.11", 40000),
             learned = v4("10.0.1.1", 40000);
  struct Pong {
    Addr from;
    us rtt;
  };
  const struct {
    const char* name;
    std::vector<Pong> finding;  // the round that finds the path
    std::vector<Pong> later;    // a round five seconds later
    Addr carries;
    bool givenUp = false;  // the path goes back to the relay before the later round
  } cases[] = {
      {"the LAN answers first", {{lan, us(400)}, {outside, us(500)}}, {}, lan},
      {"the public address first, the LAN about as quick",
       {{outside, us(400)}, {lan, us(500)}},
       {},
       lan},
      {"the public address first, the LAN far slower",
       {{outside, us(400)}, {lan, us(700)}},
       {},
       outside},
      {"a learned source first, the LAN about as quick",
       {{learned, us(300)}, {lan, us(400)}},
       {},
       lan},
      {"later: a rival clearly nearer",
       {{lan, us(400)}},
       {{outside, us(200)}, {lan, us(400)}},
       outside},
      {"later: a rival not nearer enough",
       {{lan, us(400)}},
       {{outside, us(300)}, {lan, us(400)}},
       lan},
      {"later: a learned source clearly nearer",
       {{lan, us(400)}},
       {{learned, us(100)}, {lan, us(400)}},
       lan},
      {"later: the path in use answers first",
       {{lan, us(400)}},
       {{lan, us(400)}, {outside, us(600)}},
       lan},
      {"later: the LAN about as near takes over from the public address",
       {{outside, us(400)}},
       {{outside, us(400)}, {lan, us(450)}},
       lan},
      {"later: the public address about as near stays out",
       {{lan, us(400)}},
       {{outside, us(320)}, {lan, us(400)}},
       lan},
      {"a path given up: whatever answers next",
       {{lan, us(400)}},
       {{outside, us(500)}},
       outside,
       true},
  };
  for (const auto& c : cases) {
    Peer q;
    q.cands = {lan, outside};
    q.listed = 2;
    q.cands.push_back(learned);  // as learn() appends it
    std::uint8_t n = 0;
    Mono last{};
    auto answer = [&](const std::vector<Pong>& round, Mono sent) {
      for (const Pong& p : round) {
        const Txid t{++n};
        q.pings[t] = {t, p.from, sent};
        last = sent + p.rtt;
        q.pong(p.from, last, t);
      }
    };
    answer(c.finding, t0_);
    if (c.givenUp) q.reopen(t0_ + 2s);
    answer(c.later, t0_ + 5s);
    EXPECT_EQ(q.direct, c.carries) << c.name;
    EXPECT_EQ(q.path(last, true), "direct") << c.name;
  }
}

// A new list from the peer that leaves out the address in use (the peer
// moved): the first new candidate to answer takes the path at once, though
// the old address is still within its proof and never answers. The same list
// again (here: one that never named a source learned from the peer's pings)
// moves nothing.
TEST_F(PeerTest, APeerThatMovedIsFollowedAtOnce) {
  const Addr learned = v4("100.0.0.11", 41000), listed = v4("100.0.0.11", 40000),
             movedTo = v4("100.0.0.13", 40000);
  auto answerTo = [&](const Addr& to, Mono sent, std::chrono::microseconds rtt) {
    const Txid t{static_cast<std::uint8_t>(p_.pings.size() + 10)};
    p_.pings[t] = {t, to, sent};
    p_.pong(to, sent + rtt, t);
  };
  p_.takeCandidates({listed}, t0_);
  answerTo(learned, t0_, 1ms);  // the path: a learned source
  p_.takeCandidates({listed}, t0_ + 1s);
  answerTo(listed, t0_ + 2s, 500us);  // not of a round the path answered
  EXPECT_EQ(p_.direct, learned);

  p_.takeCandidates({movedTo}, t0_ + 3s);
  answerTo(movedTo, t0_ + 3s, 2ms);
  EXPECT_EQ(p_.direct, movedTo);
  EXPECT_EQ(p_.path(t0_ + 4s, true), "direct");
}

}  // namespace
}  // namespace engine
