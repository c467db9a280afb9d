#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.cause());
}

TEST(Error, WrapPrintsCauseInPlaceAndKeepsIt) {
  const Error busy("busy");
  Error e = Error::wrap("lock: ", busy);
  for (int i = 0; i < 5; ++i) e = Error::wrap("step " + std::to_string(i) + ": ", e, " (again)");
  EXPECT_TRUE(e.is(busy));
  EXPECT_FALSE(e.is(Error("busy"))) << "identity, not text, decides";
  EXPECT_EQ(e.text(),
            "step 4: step 3: step 2: step 1: step 0: lock: busy (again) (again) (again) (again) "
            "(again)");
  EXPECT_EQ(e.cause().cause().cause().cause().cause().text(), "lock: busy");
}

TEST(Error, PayloadAndCodeFoundThroughWrapping) {
  struct Step {
    int n;
  };
  Error e =
      Error::wrap("outer: ", Error::wrap("mid: ", Error::withPayload("step failed", Step{3})));
  ASSERT_NE(e.as<Step>(), nullptr);
  EXPECT_EQ(e.as<Step>()->n, 3);
  EXPECT_EQ(e.as<int>(), nullptr);

  Error c = Error::wrap("dial: ", Error::fromCode(std::make_error_code(std::errc::timed_out)));
  EXPECT_TRUE(c.is(std::make_error_code(std::errc::timed_out)));
  EXPECT_FALSE(c.is(std::make_error_code(std::errc::connection_refused)));
}

}  // namespace
}  // namespace base
