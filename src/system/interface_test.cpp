/*
 * Checks that stepError turns a cause's white space into single blanks for the text, while the
 * payload still gives back the step and the cause.
 */
#include "system/interface.h"

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(StepErrorTest, TextIsOneLineAndPayloadKeepsStepAndCause) {
  struct Case {
    std::string step;
    std::string cause;
    std::string want;
  };
  // In the last case an empty cause leaves the blank after the colon at the end, where it is
  // dropped.
  const Case cases[] = {
      {"create", "context canceled", "create: context canceled"},
      {"address", "CreateUnicastIpAddressEntry\n  error win32:5\r\n",
       "address: CreateUnicastIpAddressEntry error win32:5"},
      {"up", "\t a \n\n b  ", "up: a b"},
      {"create", "", "create:"},
  };
  for (const auto& c : cases) {
    base::Error cause(c.cause);
    base::Error err = stepError(c.step, cause);
    EXPECT_EQ(err.text(), c.want) << c.cause;
    const StepError* payload = err.as<StepError>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->step, c.step);
    EXPECT_TRUE(payload->err.is(cause));
  }
}

}  // namespace
}  // namespace sys
