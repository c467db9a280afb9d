/*
 * Checks the builders' JSON, their field checks and their tags without a server or a signature.
 * The tables call the builders while they are being initialized, and the loops after them only
 * compare the stored results. `detail` turns each result into one string, so that success, the
 * error code and the failing field are compared together.
 */
#include "control/builders.h"

#include <gtest/gtest.h>

#include "base/api_error.h"

namespace control {
namespace {

const Bytes kChallenge{1, 2, 3};
const Bytes kKey(32, 7);
constexpr std::string_view kDID = "did:orna:z6Mkf5rGMoatrSj1f4";

// Gives "ok", or code and detail such as "bad_request:did"; an error without an api record becomes
// "plain", which no case expects.
std::string detail(const base::Result<Statement>& r) {
  if (r) return "ok";
  const auto* rec = api::recordOf(r.error());
  return rec ? rec->code + ":" + rec->detail : "plain";
}

TEST(Builders, JoinFields) {
  auto s = join("c:1", kChallenge, kDID, "lab", kKey, "pc", 9);
  ASSERT_TRUE(s.ok());
  // The members come out sorted by name although `join` adds "v" first. Byte fields appear as
  // unpadded base64url: the bytes 1, 2, 3 become "AQID".
  EXPECT_EQ(s->json(),
            R"({"challenge":"AQID","control":"c:1","did":"did:orna:z6Mkf5rGMoatrSj1f4","exp":9,)"
            R"("hostname":"pc","key":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc","subnet":"lab",)"
            R"("v":"orna-subnet-join/1"})");
  auto bare = join("c:1", kChallenge, kDID, "lab", kKey, "", 9);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->json().find("hostname"), std::string::npos);
  // Counts v, control, challenge, did, key, subnet and exp; a hostname added as an empty text
  // would make it eight.
  EXPECT_EQ(bare->fields().size(), 7u);
}

TEST(Builders, FieldChecksInOrder) {
  // The last letter takes two bytes in UTF-8, so a limit counted in bytes would reject this name
  // while 253 plain letters pass.
  const std::string h253 = std::string(252, 'a') + "\u00e9";  // 253 code points, 254 bytes
  // Several rows hold more than one bad value on purpose, to pin down which is reported. The row
  // with op "leave" also has a bad did and subnet, yet expects "cmd", because the op is tested
  // first.
  const struct {
    base::Result<Statement> got;
    std::string want;
  } cases[] = {
      {join("c", kChallenge, kDID, "lab", kKey, std::string(253, 'h'), 1), "ok"},
      {join("c", kChallenge, kDID, "lab", kKey, h253, 1), "ok"},
      {join("c", kChallenge, kDID, "lab", kKey, std::string(254, 'h'), 1), "bad_request:hostname"},
      {join("c", kChallenge, "did:orna:", "lab", kKey, "", 1), "bad_request:did"},
      {join("c", kChallenge, "did:orna:0", "lab", kKey, "", 1), "bad_request:did"},
      // The first failing field in statement order wins.
      {join("c", kChallenge, "x", "Lab", kKey, std::string(300, 'h'), 1), "bad_request:did"},
      {join("c", kChallenge, kDID, "Lab", kKey, std::string(300, 'h'), 1), "bad_request:subnet"},
      {enter("c", kChallenge, kDID, 1, Bytes(32, 0)), "ok"},
      {enter("c", kChallenge, "did:web:x", 1, Bytes(32, 0)), "bad_request:did"},
      {list("c", kChallenge, kDID, 1), "ok"},
      {list("c", kChallenge, "", 1), "bad_request:did"},
      {gone("subnet.leave", "c", kChallenge, kDID, "lab", 1), "ok"},
      {gone("subnet.delete", "c", kChallenge, kDID, "lab", 1), "ok"},
      {gone("subnet.join", "c", kChallenge, kDID, "lab", 1), "bad_request:cmd"},
      {gone("leave", "c", kChallenge, "bad", "Lab", 1), "bad_request:cmd"},
      {gone("subnet.leave", "c", kChallenge, kDID, "Lab", 1), "bad_request:subnet"},
      {gone("subnet.leave", "c", kChallenge, kDID, "-lab", 1), "bad_request:subnet"},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(detail(c.got), c.want) << "case " << i++;
}

TEST(Builders, Tags) {
  const struct {
    base::Result<Statement> got;
    std::string_view tag;
  } cases[] = {
      {enter("c", kChallenge, kDID, 1, Bytes(32, 0)), "orna-subnet-enter/1"},
      {list("c", kChallenge, kDID, 1), "orna-subnet-list/1"},
      {gone("subnet.leave", "c", kChallenge, kDID, "lab", 1), "orna-subnet-leave/1"},
      {gone("subnet.delete", "c", kChallenge, kDID, "lab", 1), "orna-subnet-delete/1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok());
    // Relies on fields() keeping the order of insertion, with "v" added first by each builder;
    // std::get throws if that field is not text.
    EXPECT_EQ(std::get<std::string>(c.got->fields()[0].value), c.tag);
  }
}

}  // namespace
}  // namespace control
