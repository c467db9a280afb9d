#include "control/invite.h"

#include "base/api_error.h"
#include "base/json.h"
#include "control/names.h"
#include "control/testing/fixture.h"

namespace control {
namespace {

constexpr std::string_view kControl = "127.0.0.1:7000";
constexpr std::string_view kCode = "31234567";
constexpr std::string_view kInviter = "did:orna:inviter1";
constexpr std::uint64_t kNow = 1000;

// The members of a lookup result, each replaceable by a case.
struct Parts {
  std::string v = "\"invite/2\"", subnet = "\"lab\"", relay = "\"127.0.0.1:7000\"";
  std::string sv = "\"orna-subnet-invite/2\"", inviter = "\"did:orna:inviter1\"",
              ssubnet = "\"lab\"", secret, exp = "1001", nonce = "\"bm9uY2U\"";
  std::string card;  // raw, empty for none
};

std::string secretText() { return base::encodeBase64URL(sha256(kCode)); }

std::string build(const Parts& p) {
  std::string st =
      "{\"v\":" + p.sv + ",\"inviter\":" + p.inviter + ",\"subnet\":" + p.ssubnet +
      ",\"secret_hash\":" + (p.secret.empty() ? "\"" + secretText() + "\"" : p.secret) +
      ",\"exp\":" + p.exp + ",\"nonce\":" + p.nonce + "}";
  std::string inv = "{\"v\":" + p.v + ",\"subnet\":" + p.subnet + ",\"relay\":" + p.relay +
                    ",\"statement\":" + st + (p.card.empty() ? "" : ",\"card\":" + p.card) + "}";
  return "{\"invite\":" + inv + "}";
}

std::string card(std::string_view avatar, std::string did = "did:orna:inviter1") {
  std::string s = R"({"statement":{"v":"orna-card/1","did":")" + did + R"(","name":"Ann")";
  if (!avatar.empty()) s += R"(,"avatar":")" + std::string(avatar) + "\"";
  return s + R"(,"issued_at":5}})";
}

std::string outcome(const base::Result<Invitation>& r) {
  if (r) return r->cardHash ? "ok card" : "ok";
  const auto* rec = api::recordOf(r.error());
  return rec ? rec->code : "plain";
}

TEST(Invitation, ChecksInOrder) {
  const std::string avatar34 = base::encodeBase64URL(Bytes(34, 9));
  const std::string avatar32 = base::encodeBase64URL(Bytes(32, 9));
  const struct {
    const char* name;
    void (*change)(Parts&);
    std::string want;
  } cases[] = {
      {"valid", [](Parts&) {}, "ok"},
      {"version", [](Parts& p) { p.v = "\"invite/1\""; }, "bad_invite"},
      {"statement version", [](Parts& p) { p.sv = "\"orna-subnet-invite/1\""; }, "bad_invite"},
      {"subnet name", [](Parts& p) { p.subnet = p.ssubnet = "\"Lab\""; }, "bad_invite"},
      {"subnet differs", [](Parts& p) { p.ssubnet = "\"lab2\""; }, "bad_invite"},
      {"relay case", [](Parts& p) { p.relay = "\"127.0.0.1:7000 \""; }, "bad_invite"},
      {"relay", [](Parts& p) { p.relay = "\"LOCALHOST:7000\""; }, "bad_invite"},
      {"secret not base64url", [](Parts& p) { p.secret = "\"AB\""; }, "bad_invite"},
      {"secret short", [](Parts& p) { p.secret = "\"AAAA\""; }, "bad_invite"},
      {"secret other",
       [](Parts& p) { p.secret = "\"" + base::encodeBase64URL(sha256("31234568")) + "\""; },
       "bad_invite"},
      {"expired now", [](Parts& p) { p.exp = "1000"; }, "invite_expired"},
      {"expired before", [](Parts& p) { p.exp = "3"; }, "invite_expired"},
      // The expiry is checked before the nonce, the secret before the expiry.
      {"expired, bad nonce",
       [](Parts& p) {
         p.exp = "1";
         p.nonce = "\"AB\"";
       },
       "invite_expired"},
      {"expired, bad secret",
       [](Parts& p) {
         p.exp = "1";
         p.secret = "\"AB\"";
       },
       "bad_invite"},
      {"nonce", [](Parts& p) { p.nonce = "\"a=\""; }, "bad_invite"},
      {"card null", [](Parts& p) { p.card = "null"; }, "ok"},
      {"card no avatar", [](Parts& p) { p.card = card(""); }, "ok card"},
      {"card version",
       [](Parts& p) { p.card = R"({"statement":{"v":"orna-card/2","did":"did:orna:inviter1"}})"; },
       "bad_invite"},
      {"card other did", [](Parts& p) { p.card = card("", "did:orna:other"); }, "bad_invite"},
      {"card avatar bad", [](Parts& p) { p.card = card("AB"); }, "bad_invite"},
      {"exp as text", [](Parts& p) { p.exp = "\"1001\""; }, "plain"},
      {"statement not object", [](Parts& p) { p.sv = "1"; }, "plain"},
      {"card not object", [](Parts& p) { p.card = "7"; }, "plain"},
  };
  const Digest secret = sha256(kCode);
  for (const auto& c : cases) {
    Parts p;
    c.change(p);
    EXPECT_EQ(outcome(readInvitation(build(p), kControl, secret, kNow)), c.want) << c.name;
  }
  // Avatars of 34 bytes pass; 32 bytes fail.
  Parts with;
  with.card = card(avatar34);
  EXPECT_EQ(outcome(readInvitation(build(with), kControl, secret, kNow)), "ok card");
  with.card = card(avatar32);
  EXPECT_EQ(outcome(readInvitation(build(with), kControl, secret, kNow)), "bad_invite");
  EXPECT_EQ(outcome(readInvitation("{}", kControl, secret, kNow)), "plain");
  EXPECT_EQ(outcome(readInvitation("", kControl, secret, kNow)), "plain");
}

TEST(Invitation, HashesRebuildTheStatements) {
  Parts p;
  p.card = card("");
  auto inv = readInvitation(build(p), kControl, sha256(kCode), kNow);
  ASSERT_TRUE(inv.ok());
  Statement st;
  st.text("v", "orna-subnet-invite/2").text("inviter", std::string(kInviter)).text("subnet", "lab");
  const Digest d = sha256(kCode);
  st.bytes("secret_hash", Bytes(d.begin(), d.end())).uint("exp", 1001);
  st.bytes("nonce", Bytes{'n', 'o', 'n', 'c', 'e'});
  EXPECT_EQ(inv->statementHash, st.hash());
  Statement cs;
  cs.text("v", "orna-card/1").text("did", std::string(kInviter)).text("name", "Ann");
  cs.uint("issued_at", 5);
  EXPECT_EQ(inv->cardHash, cs.hash());
  EXPECT_EQ(inv->subnet, "lab");
  const std::string all = build(p);
  EXPECT_EQ(inv->invite, all.substr(10, all.size() - 11)) << "the object byte for byte";
}

class LookupTest : public testing::ControlFixture {};

TEST_F(LookupTest, AgainstTheServer) {
  const std::string code = normalizeCode("orna: 3123-4567").code;
  admin(R"({"op":"invite","code":"31234567","subnet":"lab","inviter":"did:orna:abc","exp":)" +
        std::to_string(unixNow() + 600) + "}");
  auto conn = run(dial(background, server.address()));
  ASSERT_TRUE(conn.ok());
  auto inv = run(lookup(background, *conn, server.address(), code));
  ASSERT_TRUE(inv.ok()) << inv.error().text();
  EXPECT_EQ(inv->subnet, "lab");
  EXPECT_FALSE(inv->cardHash);
  // Another address than the one the invitation names.
  inv = run(lookup(background, *conn, "localhost:1", code));
  EXPECT_EQ(outcome(inv), "bad_invite");
  inv = run(lookup(background, *conn, server.address(), "31234568"));
  EXPECT_EQ(outcome(inv), "invite_not_found");
  conn->close();
}

}  // namespace
}  // namespace control
