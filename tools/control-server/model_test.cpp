// The control server's admin changes to its model: ticket lifetimes by
// subnet and globally, moved and removed members, and which kept
// connections a node-directed command reaches.
#include "model.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

using base::json::Value;

// The model is handed this fixed time as its clock, so expiries can be compared exactly: a default
// ticket ends at kNow + 3600.
constexpr std::uint64_t kNow = 1'700'000'000;

class ModelTest : public ::testing::Test {
 protected:
  // The clock is passed in as a function. An empty error code from the model means success, here
  // and in the tests below.
  ModelTest() : model({.address = "127.0.0.1:9"}, [] { return kNow; }) {
    EXPECT_EQ(model.addSubnet("lab", "did:orna:boss", 8).code, "");
    EXPECT_EQ(model.addSubnet("other", "did:orna:boss", 8).code, "");
  }

  // Joins `subnet` with `key` for `did` on connection `conn`; the admission.
  Value join(std::uint64_t conn, const std::string& subnet, const std::string& did,
             const std::string& key) {
    // Caller and statement must carry the same challenge and expiry, as if the server had just
    // sent that challenge on this connection.
    Caller c{conn, "Y2hhbGxlbmdl", kNow + 300};
    const std::string text = R"({"statement":{"v":"orna-subnet-join/1","control":"127.0.0.1:9",)"
                             R"("challenge":"Y2hhbGxlbmdl","exp":)" +
                             std::to_string(kNow + 300) + R"(,"did":")" + did + R"(","subnet":")" +
                             subnet + R"(","key":")" + key + R"("},"proof":"p","grant":"g"})";
    Reply r = model.handle(c, "subnet.join", base::json::parse(text).value());
    EXPECT_FALSE(r.error) << r.error->text();
    return base::json::parse(r.result).value();
  }

  static std::uint64_t ticketExp(const Value& admission) {
    return base::json::toUint64(*admission.field("ticket")->field("body")->field("exp")).value();
  }
  static std::string address(const Value& admission) {
    return admission.field("node")->field("address")->string();
  }

  Model model;
};

TEST_F(ModelTest, TicketLifeBySubnetOverridesTheServersOwn) {
  const Value first = join(1, "lab", "did:orna:a", "ka");
  EXPECT_EQ(ticketExp(first), kNow + 3600);
  EXPECT_EQ(first.field("ticket")->field("body")->field("key")->string(), "ka")
      << "the relay admits by the ticket's key";
  // An empty subnet name sets the life for the whole server; the entry for "lab" then takes
  // precedence, so "lab" gets 8 seconds and "other" 20.
  ASSERT_EQ(model.setTicketLife("", 20).code, "");
  ASSERT_EQ(model.setTicketLife("lab", 8).code, "");
  EXPECT_EQ(ticketExp(join(2, "lab", "did:orna:a", "ka")), kNow + 8);
  EXPECT_EQ(ticketExp(join(3, "other", "did:orna:a", "kb")), kNow + 20);
  // Zero removes the subnet's own setting rather than issuing tickets that end at once, so "lab"
  // falls back to the server's 20, not to the initial 3600.
  ASSERT_EQ(model.setTicketLife("lab", 0).code, "");
  EXPECT_EQ(ticketExp(join(4, "lab", "did:orna:a", "ka")), kNow + 20) << "0 gives it back";
  EXPECT_EQ(model.setTicketLife("nope", 5).code, "subnet_not_found");
}

TEST_F(ModelTest, MovedMemberRejoinsAtANewAddressNeverUsedBefore) {
  const std::string a = address(join(1, "lab", "did:orna:a", "ka"));
  join(2, "lab", "did:orna:b", "kb");
  const std::string c = address(join(3, "lab", "did:orna:c", "kc"));
  // Discards the change marks left by the joins above, so the later check sees only what the move
  // and the rejoin cause.
  model.takeChanged();
  ASSERT_EQ(model.moveMember("lab", "ka").code, "");
  // The same key joins again. Its address must differ from its own old one and from that of
  // another member.
  const std::string moved = address(join(4, "lab", "did:orna:a", "ka"));
  EXPECT_NE(moved, a);
  EXPECT_NE(moved, c);
  EXPECT_EQ(model.takeChanged(), std::set<std::string>{"lab"}) << "the rest must be told";
  EXPECT_EQ(model.moveMember("lab", "unknown").code, "member_not_found");
}

TEST_F(ModelTest, RemovingAMemberForgetsItsKeptConnections) {
  join(1, "lab", "did:orna:a", "ka1");
  join(2, "lab", "did:orna:a", "ka2");
  join(3, "lab", "did:orna:b", "kb");
  join(4, "other", "did:orna:a", "ka3");
  // With an empty key the DID alone selects, across subnets: connections 1 and 2 in "lab" and 4 in
  // "other".
  EXPECT_EQ(model.keptOf("", "did:orna:a"), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(model.keptOf("kb", ""), (std::vector<std::uint64_t>{3}));
  model.takeChanged();

  // With an empty key, both ka1 and ka2 leave "lab", while connection 4 stays because it joined
  // "other".
  ASSERT_EQ(model.remove("lab", "", "did:orna:a").code, "") << "every device of the DID";
  EXPECT_EQ(model.keptOf("", "did:orna:a"), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(model.kept().count(3), 1u);
  EXPECT_EQ(model.takeChanged(), std::set<std::string>{"lab"});
  // "ka" is the common start of both removed keys, so one search covers them.
  EXPECT_EQ(model.peersEvent("lab", "kb").find("ka"), std::string::npos);

  // The key went with its DID above, so removing it again is an error and not a silent success.
  EXPECT_EQ(model.remove("lab", "ka1", "").code, "not_member");
  EXPECT_EQ(model.remove("nope", "kb", "").code, "subnet_not_found");
  ASSERT_EQ(model.remove("lab", "kb", "").code, "");
  EXPECT_TRUE(model.keptOf("kb", "").empty());
}

}  // namespace
}  // namespace tools
