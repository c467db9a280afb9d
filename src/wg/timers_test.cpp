/*
 * Drives Timers with computed time points, so no test waits for a real clock. The tests report
 * events at chosen times, then call due() around a deadline to see which flags come up. due()
 * disarms what it reports and may arm something new, so the order of the calls is part of what is
 * tested.
 */
#include "wg/timers.h"

#include <gtest/gtest.h>

namespace wg {
namespace {

const TimePoint t0 = TimePoint() + std::chrono::hours(1);
const Duration ms = milliseconds(1);

TEST(Timers, RetransmitsThenGivesUp) {
  Timers t;
  t.initiationSent(t0, false, 100 * ms);
  EXPECT_FALSE(t.mayInitiate(t0 + kRekeyTimeout - ms));
  EXPECT_TRUE(t.mayInitiate(t0 + kRekeyTimeout));
  // The jitter moves the deadline to kRekeyTimeout + 100 ms, so 99 ms is still too early.
  EXPECT_FALSE(t.due(t0 + kRekeyTimeout + 99 * ms).sendInitiation);
  TimePoint now = t0 + kRekeyTimeout + 100 * ms;
  int retries = 0;
  for (;;) {
    TimerActions a = t.due(now);
    if (a.giveUp) break;
    ASSERT_TRUE(a.sendInitiation && a.isRetry) << retries;
    ++retries;
    // The expired retransmit is disarmed until the retry is reported, so without this call the
    // next due() would return nothing and the assertion above would fail. Passing true keeps the
    // retry count, and zero jitter puts the next deadline exactly one step of the loop ahead.
    t.initiationSent(now, true, Duration::zero());
    now += kRekeyTimeout;
    ASSERT_LE(retries, kMaxTimerHandshakes);
  }
  EXPECT_EQ(retries, kMaxTimerHandshakes);
  EXPECT_FALSE(t.retransmitArmed());
  // Giving up arms the erasure of the keys.
  EXPECT_FALSE(t.due(now + 3 * kRejectAfterTime - ms).zeroKeys);
  // The loop breaks before advancing now, so it still holds the moment of giving up, from which
  // the erasure is timed.
  EXPECT_TRUE(t.due(now + 3 * kRejectAfterTime).zeroKeys);
}

TEST(Timers, CompletedHandshakeStopsRetransmits) {
  Timers t;
  t.initiationSent(t0, false, Duration::zero());
  t.due(t0 + kRekeyTimeout);
  t.initiationSent(t0 + kRekeyTimeout, true, Duration::zero());
  // The count went up in due(), not in the report of the retry.
  EXPECT_EQ(t.retries(), 1);
  t.handshakeComplete();
  EXPECT_EQ(t.retries(), 0);
  EXPECT_FALSE(t.due(t0 + 10 * kRekeyTimeout).sendInitiation);
  // A new, non-retry initiation starts the count afresh.
  t.initiationSent(t0, true, Duration::zero());
  t.initiationSent(t0, false, Duration::zero());
  EXPECT_EQ(t.retries(), 0);
}

TEST(Timers, PassiveKeepalive) {
  Timers t;
  t.dataReceived(t0);
  EXPECT_FALSE(t.due(t0 + kKeepaliveTimeout - ms).sendKeepalive);
  EXPECT_TRUE(t.due(t0 + kKeepaliveTimeout).sendKeepalive);
  EXPECT_FALSE(t.due(t0 + 3 * kKeepaliveTimeout).sendKeepalive);

  // Sending anything first makes the keepalive unnecessary.
  t.dataReceived(t0);
  t.anyAuthenticatedSent(t0 + ms);
  EXPECT_FALSE(t.due(t0 + kKeepaliveTimeout).sendKeepalive);

  // Data that arrives while one is pending asks for another one after it.
  t.dataReceived(t0);
  t.dataReceived(t0 + ms);
  // The second packet only set a flag. This expiry sends the first keepalive and arms another one
  // timeout later, which the next line collects; after that nothing is pending.
  EXPECT_TRUE(t.due(t0 + kKeepaliveTimeout).sendKeepalive);
  EXPECT_TRUE(t.due(t0 + 2 * kKeepaliveTimeout).sendKeepalive);
  EXPECT_FALSE(t.due(t0 + 4 * kKeepaliveTimeout).sendKeepalive);
}

TEST(Timers, NewHandshakeWhenSentDataGoesUnanswered) {
  Timers t;
  t.dataSent(t0, 7 * ms);
  t.dataSent(t0 + 5 * ms * 1000, Duration::zero());  // already armed: not moved
  TimePoint due = t0 + kKeepaliveTimeout + kRekeyTimeout + 7 * ms;
  EXPECT_FALSE(t.due(due - ms).sendInitiation);
  TimerActions a = t.due(due);
  EXPECT_TRUE(a.sendInitiation);
  EXPECT_FALSE(a.isRetry);

  t.dataSent(t0, Duration::zero());
  t.anyAuthenticatedReceived(t0 + ms);
  EXPECT_FALSE(t.due(t0 + 10 * kKeepaliveTimeout).sendInitiation);
}

TEST(Timers, PersistentKeepalive) {
  Timers t;
  t.anyAuthenticatedSent(t0);
  EXPECT_FALSE(t.due(t0 + seconds(100)).sendKeepalive);  // off
  t.setPersistentKeepalive(seconds(25));
  t.anyAuthenticatedReceived(t0);
  t.anyAuthenticatedSent(t0 + seconds(10));  // traffic pushes it back
  // The packet at 10 s moved the deadline from 25 s to 35 s, so 34 s is too early.
  EXPECT_FALSE(t.due(t0 + seconds(34)).sendKeepalive);
  EXPECT_TRUE(t.due(t0 + seconds(35)).sendKeepalive);
  t.anyAuthenticatedSent(t0 + seconds(35));
  // The packet at 35 s armed a deadline at 60 s; switching the interval off must clear it as well.
  t.setPersistentKeepalive(Duration::zero());
  EXPECT_FALSE(t.due(t0 + seconds(100)).sendKeepalive);
}

TEST(Timers, ZeroKeysAfterSessionAndStop) {
  Timers t;
  t.sessionDerived(t0);
  t.sessionDerived(t0 + seconds(60));  // a newer session moves it
  EXPECT_FALSE(t.due(t0 + 3 * kRejectAfterTime).zeroKeys);
  EXPECT_TRUE(t.due(t0 + seconds(60) + 3 * kRejectAfterTime).zeroKeys);

  t.sessionDerived(t0);
  t.dataReceived(t0);
  t.dataSent(t0, Duration::zero());
  t.initiationSent(t0, false, Duration::zero());
  // Reporting the initiation has already cleared the keepalive that the received data armed, so
  // stop() finds three deadlines set: retransmit, new handshake and key erasure.
  t.stop();
  TimerActions a = t.due(t0 + seconds(10000));
  EXPECT_FALSE(a.sendInitiation || a.sendKeepalive || a.zeroKeys || a.giveUp);
}

}  // namespace
}  // namespace wg
