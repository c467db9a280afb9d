#include "wg/replay.h"

#include <gtest/gtest.h>

namespace wg {
namespace {

constexpr std::uint64_t W = kReplayWindowBits;

// Numbered steps over one window: each counter in order, and whether it is accepted.
TEST(ReplayWindow, Sequence) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {0, true},           {1, true},      {1, false},         {9, true},
      {8, true},           {7, true},      {7, false},         {W, true},
      {W - 1, true},       {W - 1, false}, {1, false},         {2, true},   // 2 is W-2 behind W
      {W + 1, true},       {1, false},     {W + 2, true},      {2, false},  // now too old
      {3, true},           {3 * W, true},  {2 * W, false},     {2 * W + 1, true},
      {3 * W - 1, true},   {3 * W, false}, {3 * W + 64, true}, {2 * W + 65, true},
      {2 * W + 64, false},
  };
  ReplayWindow w;
  int n = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(w.accept(s.counter), s.accepted) << "step " << n << " counter " << s.counter;
    ++n;
  }
}

TEST(ReplayWindow, EdgesOfTheWindow) {
  for (std::uint64_t top : {W - 1, W, W + 63, W + 64, 5 * W + 17}) {
    ReplayWindow w;
    ASSERT_TRUE(w.accept(top));
    EXPECT_TRUE(w.check(top - (W - 1))) << top;  // the oldest still inside
    EXPECT_FALSE(w.check(top - W)) << top;       // the first one outside
    EXPECT_TRUE(w.accept(top - (W - 1)));
    EXPECT_FALSE(w.accept(top - (W - 1)));
  }
}

TEST(ReplayWindow, CheckDoesNotRecordAndLimitsHold) {
  ReplayWindow w;
  EXPECT_TRUE(w.check(5));
  EXPECT_TRUE(w.check(5));
  EXPECT_TRUE(w.accept(5));
  EXPECT_FALSE(w.check(5));
  EXPECT_FALSE(w.accept(kRejectAfterMessages));
  EXPECT_FALSE(w.accept(~0ull));
  EXPECT_TRUE(w.accept(kRejectAfterMessages - 1));
  EXPECT_FALSE(w.accept(5));  // far behind now
  w.reset();
  EXPECT_TRUE(w.accept(5));
}

TEST(ReplayWindow, BigJumpClearsEveryBlock) {
  ReplayWindow w;
  for (std::uint64_t i = 0; i < W; ++i) ASSERT_TRUE(w.accept(i));
  // After a jump of more than the whole ring, no stale bit may survive.
  std::uint64_t top = 100 * W + 3;
  ASSERT_TRUE(w.accept(top));
  for (std::uint64_t i = top - (W - 1); i < top; ++i) ASSERT_TRUE(w.accept(i)) << i;
}

}  // namespace
}  // namespace wg
