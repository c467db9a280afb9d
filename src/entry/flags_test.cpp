#include "entry/flags.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

using Args = std::vector<std::string>;

TEST(Flags, FormsAndGivenTracking) {
  auto out = parseFlags(
      {"-session", "--stun", "h:1", "-mtu=0x10", "-tcp=false", "-session", "rest", "-system"});
  ASSERT_EQ(out.kind, FlagsOutcome::Parsed) << out.error;
  EXPECT_TRUE(out.flags.session);
  EXPECT_EQ(out.flags.stun, "h:1");
  EXPECT_EQ(out.flags.mtu, 16);
  EXPECT_FALSE(out.flags.tcp);
  EXPECT_FALSE(out.flags.system) << "parsing stops at the first non-flag argument";
  EXPECT_EQ(out.flags.given, (std::set<std::string>{"mtu", "session", "stun", "tcp"}));
}

TEST(Flags, DefaultValueGivenCountsAsGiven) {
  auto out = parseFlags({"-cleanup-dns", "-mtu", "1352"});
  ASSERT_EQ(out.kind, FlagsOutcome::Parsed);
  EXPECT_EQ(out.flags.given.size(), 2u);
}

TEST(Flags, DoubleDashEndsFlags) {
  auto out = parseFlags({"-tcp", "--", "-session"});
  ASSERT_EQ(out.kind, FlagsOutcome::Parsed);
  EXPECT_FALSE(out.flags.session);
}

TEST(Flags, Refusals) {
  struct Case {
    Args args;
    FlagsOutcome::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, FlagsOutcome::Invalid, "flag provided but not defined: -nope"},
      {{"-mtu"}, FlagsOutcome::Invalid, "flag needs an argument: -mtu"},
      {{"-mtu", "12x"}, FlagsOutcome::Invalid, "invalid value \"12x\" for flag -mtu: parse error"},
      {{"-mtu=99999999999999999999"},
       FlagsOutcome::Invalid,
       "invalid value \"99999999999999999999\" for flag -mtu: parse error"},
      {{"-tcp=yes"}, FlagsOutcome::Invalid, "invalid boolean value \"yes\" for -tcp: parse error"},
      {{"---x"}, FlagsOutcome::Invalid, "bad flag syntax: ---x"},
      {{"-=x"}, FlagsOutcome::Invalid, "bad flag syntax: -=x"},
      {{"-h"}, FlagsOutcome::Help, ""},
      {{"-session", "--help"}, FlagsOutcome::Help, ""},
  };
  for (const auto& c : cases) {
    auto out = parseFlags(c.args);
    EXPECT_EQ(out.kind, c.kind) << c.args[0];
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(Flags, UsageNamesEveryFlagWithTypeDefaultAndHelp) {
  const std::string u = usage();
  for (const char* line :
       {"  -address string\n    \tnode address in the subnet, IPv4 (default \"\")",
        "  -mtu int\n    \tdevice MTU (default 1352)", "  -tcp bool\n", "  -cleanup-dns bool\n",
        "  -remove-driver bool\n", "  -dns-routed bool\n", "  -session bool\n", "  -system bool\n",
        "  -stun string\n"}) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace entry
