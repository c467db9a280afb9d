// `brisel -session` against the control server: the invitation and subnet
// commands, with this test answering the sign events as the host would.
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "host.h"
#include "server.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Host;
using sessiontest::intMember;

// sign() requires this identity in each sign event it answers, so a test that signs through it
// must put the same DID in its command. The commands below spell it out literally, and changing it
// here alone breaks them.
constexpr const char* kDID = "did:orna:abc";

// Yields the text as a JSON string with its quotes, so a caller splices it in without adding any.
std::string q(std::string_view s) { return base::json::Writer().string(s).take(); }

// Each test gets its own control server, started in the constructor, so subnets, invitations and
// faults set through admin() do not carry over. The session itself runs behind a Host that the
// test starts and closes; closing must give 0.
class SubnetCommands : public ::testing::Test {
 protected:
  SubnetCommands() { server.start(); }

  // The control address is a parameter so that a test can also point a session at a place where no
  // server answers. The key is 32 bytes of value 5, the same for each session.
  std::string config(const std::string& control) {
    return R"({"control":)" + q(control) + R"(,"key":")" +
           base::encodeBase64URL(std::vector<std::uint8_t>(32, 5)) +
           R"(","domain":"mesh.example"})";
  }

  Host start() {
    Host h(BRISEL_BIN, {"-session"}, config(server.address()));
    // Waiting for "ready" keeps commands from being sent before the session has announced itself.
    // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_NE(h.next("\"event\":\"ready\""), "");
    return h;
  }

  void admin(const std::string& command) {
    const std::string r = server.admin(command);
    // A failed ASSERT returns from this helper only; the calling test runs on, with the failure
    // recorded.
    ASSERT_EQ(r.find("\"error\""), std::string::npos) << command << " -> " << r;
  }

  // Waits until the server's state contains `needle` (bounded).
  bool serverHas(const std::string& needle) {
    // 200 tries with 10 ms between them give the server about two seconds, plus the time of the
    // queries. Polling is needed because the server may notice a closed connection or a new entry
    // later than the host sees its reply.
    for (int i = 0; i < 200; ++i) {
      if (server.admin(R"({"op":"state"})").find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Answers the next sign event, which must ask for `did`; returns the event.
  std::string sign(Host& h, const std::string& answer = R"("proof":"p","grant":"g")") {
    const std::string ev = h.next("\"event\":\"sign\"");
    EXPECT_NE(ev.find(std::string("\"did\":\"") + kDID + "\""), std::string::npos) << ev;
    // The answer is either the word "refuse" or a run of JSON members that is pasted in as it
    // stands. For sign number 7 the default gives
    // {"id":900,"cmd":"signed","sign":7,"proof":"p","grant":"g"}, while "refuse" gives
    // {"id":900,"cmd":"refuse","sign":7}. Id 900 is kept for these answers, so tests must not use
    // it for their own commands.
    h.send(R"({"id":900,"cmd":)" +
           std::string(answer.find("refuse") == 0 ? "\"refuse\"" : "\"signed\"") +
           ",\"sign\":" + std::to_string(intMember(ev, "sign")) +
           (answer.find("refuse") == 0 ? "" : "," + answer) + "}");
    EXPECT_NE(h.next(R"({"id":900,"result":{}})"), "");
    return ev;
  }

  static std::string reply(Host& h, int id) {
    const std::string n = std::to_string(id);
    // A result starts with its id, but an error has "error" in front and the id at the end, so
    // both shapes are tried. The comma or brace after the number keeps id 1 from matching id 10. A
    // "waiting" event also ends in the command's id and would match, so a test that expects one
    // must read it before asking for the reply.
    return h.next([&](const std::string& l) {
      return l.rfind("{\"id\":" + n + ",", 0) == 0 ||
             l.find(",\"id\":" + n + "}") != std::string::npos;
    });
  }

  tools::ControlServer server{0, {}};
};

TEST_F(SubnetCommands, LookupNormalisesTheCode) {
  admin(
      R"({"op":"invite","code":"31234567","subnet":"lab","inviter":"did:orna:inv","exp":4000000000})");
  Host h = start();
  h.send(R"({"id":1,"cmd":"lookup","code":"3123-4567"})");
  const std::string first = reply(h, 1);
  EXPECT_EQ(first.find(R"({"id":1,"result":{"hashes":{"statement":")"), 0u) << first;
  EXPECT_NE(first.find(R"("invite":{"relay":")" + server.address()), std::string::npos) << first;
  h.send(R"({"id":2,"cmd":"lookup","code":"ORNA: 31234567"})");
  const std::string second = reply(h, 2);
  // Cutting both replies at their first comma drops {"id":1 and {"id":2, the one part that may
  // differ.
  EXPECT_EQ(second.substr(second.find(",")), first.substr(first.find(",")))
      << "the same invitation";
  // A letter among the eight characters makes the code malformed. That error has no "from", unlike
  // the next one, where a well-formed but unknown code is turned down by the server and marked
  // "control".
  h.send(R"({"id":3,"cmd":"lookup","code":"3123456a"})");
  EXPECT_EQ(reply(h, 3), R"({"error":{"code":"bad_invite"},"id":3})");
  h.send(R"({"id":4,"cmd":"lookup","code":"39999999"})");
  EXPECT_EQ(reply(h, 4), R"({"error":{"code":"invite_not_found","from":"control"},"id":4})");
  EXPECT_EQ(h.close(), 0);
}

// The identity owns "lab", is a member of "work" and has no part in "other", so only the first two
// may be listed. The device limit set on "lab" must not show up in the reply.
TEST_F(SubnetCommands, SubnetsListsNameAndOwnerOnly) {
  admin(R"({"op":"subnet","name":"lab","owner":"did:orna:abc","device_limit":3})");
  admin(R"({"op":"subnet","name":"other","owner":"did:orna:x"})");
  admin(R"({"op":"subnet","name":"work","owner":"did:orna:y"})");
  admin(R"({"op":"member","subnet":"work","did":"did:orna:abc","name":"pc","key":"k"})");
  Host h = start();
  h.send(R"({"id":1,"cmd":"subnets","did":"did:orna:abc"})");
  const std::string ev = sign(h, R"("proof":"p","grant":"g","bundle":"b")");
  EXPECT_NE(ev.find(R"("v":"orna-subnet-list/1")"), std::string::npos) << ev;
  EXPECT_NE(ev.find(R"("control":")" + server.address() + "\""), std::string::npos) << ev;
  EXPECT_EQ(reply(h, 1), R"({"id":1,"result":{"subnets":[{"name":"lab","owner":"did:orna:abc"},)"
                         R"({"name":"work","owner":"did:orna:y"}]}})");
  EXPECT_EQ(h.close(), 0);
}

TEST_F(SubnetCommands, LeaveAndDelete) {
  admin(R"({"op":"subnet","name":"lab","owner":"did:orna:boss"})");
  admin(R"({"op":"member","subnet":"lab","did":"did:orna:abc","name":"pc","key":"k"})");
  Host h = start();
  // The member is not the owner, so the server refuses the delete after it was signed. The
  // membership survives, which the leave that follows depends on.
  h.send(R"({"id":1,"cmd":"delete","did":"did:orna:abc","subnet":"lab"})");
  sign(h);
  EXPECT_EQ(reply(h, 1), R"({"error":{"code":"not_owner","from":"control"},"id":1})");
  h.send(R"({"id":2,"cmd":"leave","did":"did:orna:abc","subnet":"lab"})");
  EXPECT_NE(sign(h).find(R"("v":"orna-subnet-leave/1")"), std::string::npos);
  EXPECT_EQ(reply(h, 2), R"({"id":2,"result":{"subnet":"lab"}})");
  EXPECT_TRUE(serverHas(R"("members":[],"name":"lab")"));
  // A leave answered for another subnet is unusable.
  admin(
      R"({"op":"fault","on":"subnet.leave","kind":"raw","raw":"{\"v\":\"subnet-control/4\",\"result\":{\"subnet\":\"x\"}}"})");
  h.send(R"({"id":3,"cmd":"leave","did":"did:orna:abc","subnet":"lab"})");
  sign(h);
  EXPECT_EQ(reply(h, 3), R"({"error":{"code":"control_unreachable"},"id":3})");
  // The capital letter fails the name check before any signature is requested, so there is no
  // sign() here.
  h.send(R"({"id":4,"cmd":"leave","did":"did:orna:abc","subnet":"Lab"})");
  EXPECT_EQ(reply(h, 4), R"({"error":{"code":"bad_request","detail":"subnet"},"id":4})");
  EXPECT_EQ(h.close(), 0);
}

TEST_F(SubnetCommands, EnterWaitsThroughPeersForTheOutcome) {
  admin(R"({"op":"subnet","name":"lab","owner":"did:orna:boss"})");
  admin(
      R"({"op":"invite","code":"31234567","subnet":"lab","inviter":"did:orna:boss","exp":4000000000})");
  Host h = start();
  h.send(R"({"id":1,"cmd":"enter","did":"did:orna:abc","code":"orna:3123-4567","card":null})");
  EXPECT_NE(sign(h).find(R"("v":"orna-subnet-enter/1")"), std::string::npos);
  const std::string waiting = h.next("\"event\":\"waiting\"");
  EXPECT_EQ(waiting.find(R"({"event":"waiting","exp":)"), 0u) << waiting;
  EXPECT_GT(intMember(waiting, "exp"), 1700000000);
  EXPECT_NE(waiting.find(R"("id":1})"), std::string::npos);
  // The entry must be registered at the server before the outcome is pushed, or there would be
  // nobody to receive it.
  ASSERT_TRUE(serverHas(R"("entries":1)"));
  admin(R"({"op":"outcome","did":"did:orna:abc","outcome":"approved","peers":true})");
  EXPECT_EQ(reply(h, 1), R"({"id":1,"result":{"outcome":"approved"}})");
  EXPECT_TRUE(serverHas(R"("connections":0)")) << "the command's connection is closed";
  EXPECT_EQ(h.close(), 0);
}

// The raw reply gives "exp" as a string instead of a number, so no "waiting" event may appear, yet
// the command must stay open for the outcome sent after it. The unfamiliar outcome "later" reaches
// the host unchanged.
TEST_F(SubnetCommands, EnterWithoutExpiryStillWaits) {
  admin(
      R"({"op":"fault","on":"invite.enter","kind":"raw","raw":"{\"v\":\"subnet-control/4\",\"result\":{\"exp\":\"9\"}}","after":["{\"v\":\"subnet-control/4\",\"event\":\"outcome\",\"outcome\":\"later\"}"]})");
  Host h = start();
  h.send(R"({"id":1,"cmd":"enter","did":"did:orna:abc","code":"31234567","card":{"any":1}})");
  sign(h);
  EXPECT_EQ(reply(h, 1), R"({"id":1,"result":{"outcome":"later"}})");
  // Searches all lines seen so far, since the event could have come at any point before the reply.
  for (const auto& l : h.seen) EXPECT_EQ(l.find("waiting"), std::string::npos) << l;
  EXPECT_EQ(h.close(), 0);
}

TEST_F(SubnetCommands, CancelEndsAWaitingEnter) {
  admin(
      R"({"op":"invite","code":"31234567","subnet":"lab","inviter":"did:orna:boss","exp":4000000000})");
  Host h = start();
  h.send(R"({"id":1,"cmd":"enter","did":"did:orna:abc","code":"31234567","card":null})");
  sign(h);
  EXPECT_NE(h.next("\"event\":\"waiting\""), "");
  h.send(R"({"id":2,"cmd":"cancel","target":1})");
  EXPECT_EQ(reply(h, 1), R"({"error":{"code":"cancelled"},"id":1})");
  EXPECT_EQ(reply(h, 2), R"({"id":2,"result":{}})");
  EXPECT_TRUE(serverHas(R"("connections":0)")) << "cancelling closes the connection";
  // Cancelling while the signature is outstanding ends the wait at once.
  h.send(R"({"id":3,"cmd":"subnets","did":"did:orna:abc"})");
  // Read directly rather than through sign(), which would answer it; the signature has to be still
  // outstanding when the cancel arrives.
  const std::string ev = h.next("\"event\":\"sign\"");
  h.send(R"({"id":4,"cmd":"cancel","target":3})");
  EXPECT_EQ(reply(h, 3), R"({"error":{"code":"cancelled"},"id":3})");
  // The cancelled command no longer waits for this sign number, so even a refusal of it is a bad
  // request.
  h.send(R"({"id":5,"cmd":"refuse","sign":)" + std::to_string(intMember(ev, "sign")) + "}");
  EXPECT_EQ(reply(h, 5), R"({"error":{"code":"bad_request","detail":"sign"},"id":5})");
  // The refusal is answered without waiting for the cancelled command's task;
  // let it close its connection before the input ends.
  EXPECT_TRUE(serverHas(R"("connections":0)"));
  EXPECT_EQ(h.close(), 0);
}

TEST_F(SubnetCommands, FailuresReachTheHostMapped) {
  Host h = start();
  h.send(R"({"id":1,"cmd":"subnets","did":"did:orna:abc"})");
  sign(h, "refuse");
  EXPECT_EQ(reply(h, 1), R"({"error":{"code":"sign_refused"},"id":1})");
  h.send(R"({"id":2,"cmd":"subnets","did":"did:orna:0"})");
  EXPECT_EQ(reply(h, 2), R"({"error":{"code":"bad_request","detail":"did"},"id":2})");
  // Each reply is a fragment placed between "code":" and the closing quote, so it can close the
  // code and open further members: control_unreachable","detail":"v becomes a code with a detail.
  // In the "busy" case the server's own "from" of "x" must come out as "control".
  const struct {
    std::string fault, reply;
  } cases[] = {
      {R"({"op":"fault","on":"subnet.list","kind":"raw","raw":"{"})", "control_unreachable"},
      {R"({"op":"fault","on":"subnet.list","kind":"version"})",
       R"(control_unreachable","detail":"v)"},
      {R"({"op":"fault","on":"subnet.list","kind":"binary","raw":"x"})", "control_unreachable"},
      {R"({"op":"fault","on":"subnet.list","kind":"drop"})", "control_unreachable"},
      {R"({"op":"fault","on":"subnet.list","kind":"big"})", "control_unreachable"},
      {R"({"op":"fault","on":"subnet.list","kind":"raw","raw":"{\"v\":\"subnet-control/4\",\"result\":{\"subnets\":3}}"})",
       "control_unreachable"},
      {R"({"op":"fault","on":"subnet.list","kind":"error","error":{"code":"busy","detail":"try later","from":"x"}})",
       R"(busy","detail":"try later","from":"control)"},
      {R"({"op":"fault","on":"challenge","kind":"raw","raw":"{\"v\":\"subnet-control/4\",\"challenge\":\"AB\"}"})",
       "control_unreachable"},
  };
  // The eight cases use ids 10 to 17, clear of 1 and 2 above and 30 below.
  int id = 10;
  for (const auto& c : cases) {
    admin(c.fault);
    h.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"subnets","did":"did:orna:abc"})");
    // A spoiled challenge ends the command before it asks for a signature, so waiting for a sign
    // event would fail.
    if (c.fault.find("challenge") == std::string::npos) sign(h);
    EXPECT_EQ(reply(h, id),
              R"({"error":{"code":")" + c.reply + R"("},"id":)" + std::to_string(id) + "}")
        << c.fault;
    ++id;
  }
  // A result without "subnets" is passed on as null, whereas the number 3 in its place was
  // rejected above.
  admin(
      R"({"op":"fault","on":"subnet.list","kind":"raw","raw":"{\"v\":\"subnet-control/4\",\"result\":{}}"})");
  h.send(R"({"id":30,"cmd":"subnets","did":"did:orna:abc"})");
  sign(h);
  EXPECT_EQ(reply(h, 30), R"({"id":30,"result":{"subnets":null}})");
  EXPECT_EQ(h.close(), 0);

  // Built by hand because start() always uses the fixture's server. The command must fail without
  // a sign event, as no challenge can be had.
  Host unreachable(BRISEL_BIN, {"-session"}, config("127.0.0.1:1"));
  unreachable.send(R"({"id":1,"cmd":"subnets","did":"did:orna:abc"})");
  EXPECT_EQ(reply(unreachable, 1), R"({"error":{"code":"control_unreachable"},"id":1})");
  EXPECT_EQ(unreachable.close(), 0);
}

}  // namespace
