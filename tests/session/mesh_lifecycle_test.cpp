// The connection's lifecycle seen from outside: every failure that the
// servers or the host can provoke answers "connect" with its error and leaves
// the node idle, and nothing of a connection outlives "disconnect", a
// cancelled "connect" or the end of the session.
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "base/base64.h"
#include "base/testing/async.h"
#include "mesh.h"

namespace meshtest {
namespace {

using MeshLifecycle = Mesh;

// The reply to "subnet.join" that the control server would send `n`: a
// usable admission, which the cases below spoil one member at a time.
std::string admission(const MeshNode& n, const std::string& relayUrl, const std::string& stun) {
  const std::string exp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         3600);
  return R"({"v":"subnet-control/4","result":{"node":{"address":"10.77.1.2","key":")" + n.key +
         R"(","name":"alpha"},"peers":[],"relay":")" + relayUrl + R"(","stun":")" + stun +
         R"(","subnet":{"device_limit":8,"name":"lab","network":"10.77.1.0/24","owner":"x"},)" +
         R"("ticket":{"body":{"exp":)" + exp + R"(,"key":")" + n.key +
         R"(","subnet":"lab"},"sig":"x"}}})";
}

// `text` with the first `from` made `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The raw-reply fault for the next "subnet.join".
std::string joinAnswer(const std::string& raw) {
  return R"({"op":"fault","on":"subnet.join","kind":"raw","raw":)" +
         base::json::Writer().string(raw).take() + "}";
}

// The first connection starts what the process keeps for later ones (two
// event loops and their threads); the descriptors and threads after it are
// what every later failure and disconnect must come back to.
void warm(MeshNode& n, std::size_t& fds, std::size_t& threads) {
  ASSERT_EQ(phase(resultOf(n.connect())), "connected");
  ASSERT_EQ(phase(resultOf(n.command("disconnect"))), "idle");
  ASSERT_TRUE(basetest::eventually(
      [&] { return n.descriptorList().find("socket:") == std::string::npos; }, 10s))
      << n.descriptorList();
  fds = n.descriptors();
  threads = n.threads();
}

TEST_F(MeshLifecycle, EveryProvokedFailureAnswersConnectAndLeavesTheNodeIdle) {
  MeshNode& n = add("alpha");
  std::size_t fds = 0, threads = 0;
  ASSERT_NO_FATAL_FAILURE(warm(n, fds, threads));
  const std::string good = admission(n, relay_->url(), relay_->stunAddress());
  const std::string other = base::encodeBase64URL(std::vector<std::uint8_t>(32, 7));
  const struct {
    const char* name;
    std::string control, relay;
    MeshNode::Signing signing;
    const char* error;
  } cases[] = {
      {"join refused",
       R"({"op":"fault","on":"subnet.join","kind":"error","error":{"code":"device_limit"}})", "",
       MeshNode::Signing::Sign, "device_limit"},
      {"join dropped", R"({"op":"fault","on":"subnet.join","kind":"drop"})", "",
       MeshNode::Signing::Sign, "control_unreachable"},
      {"old protocol", R"({"op":"fault","on":"challenge","kind":"version"})", "",
       MeshNode::Signing::Sign, "control_unreachable/v"},
      {"host refuses", "", "", MeshNode::Signing::Refuse, "sign_refused"},
      {"relay refuses", "", R"({"op":"refuse","count":1})", MeshNode::Signing::Sign,
       "relay_unreachable"},
      {"relay url", joinAnswer(replaced(good, relay_->url(), "http://relay.example/")), "",
       MeshNode::Signing::Sign, "bad_admission/relay"},
      {"stun", joinAnswer(replaced(good, relay_->stunAddress(), "[::1]:3478")), "",
       MeshNode::Signing::Sign, "bad_admission/stun"},
      {"subnet", joinAnswer(replaced(good, R"("name":"lab")", R"("name":"other")")), "",
       MeshNode::Signing::Sign, "bad_admission/subnet"},
      {"network", joinAnswer(replaced(good, "10.77.1.0/24", "10.77.1.0/25")), "",
       MeshNode::Signing::Sign, "bad_admission/network"},
      {"node address", joinAnswer(replaced(good, "10.77.1.2", "10.78.1.2")), "",
       MeshNode::Signing::Sign, "bad_admission/node"},
      {"node key", joinAnswer(replaced(good, R"("key":")" + n.key, R"("key":")" + other)), "",
       MeshNode::Signing::Sign, "bad_admission/node"},
      {"itself a peer",
       joinAnswer(replaced(
           good, R"("peers":[])",
           R"("peers":[{"address":"10.77.1.3","key":")" + n.key + R"(","name":"again"}])")),
       "", MeshNode::Signing::Sign, "bad_admission/peers"},
      {"no ticket", joinAnswer(replaced(good, R"("ticket":)", R"("tick":)")), "",
       MeshNode::Signing::Sign, "bad_admission/ticket"},
  };
  for (const auto& c : cases) {
    if (!c.control.empty()) control(c.control);
    if (!c.relay.empty()) relay(c.relay);
    n.signing = c.signing;
    const std::string r = n.connect();
    EXPECT_EQ(replyError(r), c.error) << c.name << ": " << r;
    auto idle = n.until([](const Value& s) { return phase(s) == "idle"; });
    ASSERT_TRUE(idle) << c.name;
    EXPECT_EQ(errorOf(*idle), "") << c.name << ": the reply carries the error";
    EXPECT_EQ(phase(resultOf(n.command("state"))), "idle") << c.name;
  }
  EXPECT_TRUE(
      basetest::eventually([&] { return n.descriptors() <= fds && n.threads() <= threads; }, 10s))
      << "descriptors " << fds << " -> " << n.descriptors() << ", threads " << threads << " -> "
      << n.threads() << ": " << n.descriptorList();
  // A subnet name that is no label fails the join statement's own check.
  n.signing = MeshNode::Signing::Sign;
  EXPECT_EQ(replyError(n.command("connect", R"("did":")" + n.did + R"(","subnet":"Lab")")),
            "bad_request/subnet");
  EXPECT_TRUE(n.until([](const Value& s) { return phase(s) == "idle"; }));
  // And the node still connects.
  EXPECT_EQ(phase(resultOf(n.connect())), "connected");
}

// A node that runs out of descriptors, at each step of "connect" in turn: a
// fresh node a round, allowed one descriptor more than the round before
// beyond those it holds when ready, until it connects. Each round before
// answers with the error of the step that failed and leaves the node idle and
// running; none blames the member list, and the round that could not open
// the path socket says so.
TEST_F(MeshLifecycle, RunningOutOfDescriptorsSaysWhatFailed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (UBSan tests memory "
                  "through a pipe), so a node out of them fails in the runtime first";
#endif
  std::vector<std::string> errors;
  bool connected = false;
  for (rlim_t more = 0; more < 40 && !connected; ++more) {
    MeshNode n("alpha", control_->address());
    rlimit limit{};
    ASSERT_EQ(prlimit(n.host().pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = n.descriptors() + more;
    ASSERT_EQ(prlimit(n.host().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const std::string r = n.connect();
    connected = phase(resultOf(r)) == "connected";
    if (!connected) {
      errors.push_back(replyError(r));
      EXPECT_NE(errors.back(), "") << more << ": " << r;
      EXPECT_NE(errors.back(), "bad_admission/peers") << more << ": the list was fine";
      EXPECT_EQ(phase(resultOf(n.command("state"))), "idle") << more;
    }
    EXPECT_EQ(n.close(), 0) << more;
    // A node that joined leaves room in the subnet for the next one.
    control_->admin(R"({"op":"remove","subnet":"lab","key":")" + n.key + "\"}");
  }
  EXPECT_TRUE(connected) << "never connected";
  auto namesThePathSocket = [](const std::string& e) {
    return e.rfind("bad_admission/", 0) == 0 && e.find("path socket") != std::string::npos &&
           e.find("Too many open files") != std::string::npos;
  };
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), namesThePathSocket))
      << "errors: " << ::testing::PrintToString(errors);
}

TEST_F(MeshLifecycle, AnUnreachableControlServerAnswersConnect) {
  MeshNode n("alpha", "127.0.0.1:1");
  const std::string r = n.connect();
  EXPECT_EQ(replyError(r), "control_unreachable") << r;
  EXPECT_TRUE(n.until([](const Value& s) { return phase(s) == "idle"; }));
  EXPECT_EQ(n.close(), 0);
}

// Rounds of connect and disconnect; after each, the process is back to the
// descriptors and threads it had before it, and neither server holds a
// connection of it.
TEST_F(MeshLifecycle, DisconnectLeavesNoSocketThreadOrEngine) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"beta"}));
  MeshNode& a = add("alpha");
  std::size_t fds = 0, threads = 0;
  ASSERT_NO_FATAL_FAILURE(warm(a, fds, threads));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(phase(resultOf(a.connect())), "connected") << round;
    ASSERT_TRUE(a.until([](const Value& s) { return !peerMember(s, "beta", "path").empty(); }));
    EXPECT_GT(a.descriptors(), fds);
    const std::string r = a.command("disconnect");
    EXPECT_EQ(resultOf(r).raw(), R"({"phase":"idle"})") << r;
    EXPECT_EQ(phase(a.state()), "idle");
    EXPECT_TRUE(
        basetest::eventually([&] { return a.descriptors() <= fds && a.threads() <= threads; }, 10s))
        << "round " << round << ": descriptors " << fds << " -> " << a.descriptors() << ", threads "
        << threads << " -> " << a.threads();
    EXPECT_TRUE(basetest::eventually([&] { return !relay_->connected(a.pub()); }, 5s));
  }
  EXPECT_TRUE(basetest::eventually(
      [&] { return control(R"({"op":"state"})").find(R"("connections":1})") != std::string::npos; },
      5s))
      << "only beta's kept connection is left";
  // "disconnect" with nothing connected still answers the idle state.
  EXPECT_EQ(resultOf(a.command("disconnect")).raw(), R"({"phase":"idle"})");
}

TEST_F(MeshLifecycle, CancelledAndOvertakenConnectsAnswerCancelled) {
  MeshNode& a = add("alpha");
  a.signing = MeshNode::Signing::Ignore;
  const long long first = a.send("connect", R"("did":")" + a.did + R"(","subnet":"lab")");
  ASSERT_NE(a.next("\"event\":\"sign\""), "");
  const std::string cancel = a.command("cancel", R"("target":)" + std::to_string(first));
  EXPECT_EQ(replyError(a.reply(first)), "cancelled");
  EXPECT_EQ(resultOf(cancel).raw(), "{}") << cancel;
  EXPECT_EQ(phase(a.state()), "idle");

  const long long second = a.send("connect", R"("did":")" + a.did + R"(","subnet":"lab")");
  ASSERT_NE(a.next("\"event\":\"sign\""), "");
  a.signing = MeshNode::Signing::Sign;
  const std::string third = a.connect();
  EXPECT_EQ(replyError(a.reply(second)), "cancelled");
  EXPECT_EQ(phase(resultOf(third)), "connected") << third;
}

// The input ends while "connect" waits for its signature: the reply
// "cancelled", then an idle state, then the end of the output.
TEST_F(MeshLifecycle, TheSessionsEndCancelsAPendingConnect) {
  MeshNode& a = add("alpha");
  a.signing = MeshNode::Signing::Ignore;
  const long long id = a.send("connect", R"("did":")" + a.did + R"(","subnet":"lab")");
  ASSERT_NE(a.next("\"event\":\"sign\""), "");
  const std::size_t from = a.host().seen.size();
  EXPECT_EQ(a.close(), 0);
  const auto& seen = a.host().seen;
  ASSERT_EQ(seen.size(), from + 2) << "nothing after the idle state";
  EXPECT_EQ(seen[from], R"({"error":{"code":"cancelled"},"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(seen[from + 1], R"({"event":"state","state":{"phase":"idle"}})");
  EXPECT_TRUE(basetest::eventually(
      [&] { return control(R"({"op":"state"})").find(R"("connections":0})") != std::string::npos; },
      5s));
}

TEST_F(MeshLifecycle, TheSessionsEndClosesAConnection) {
  ASSERT_NO_FATAL_FAILURE(connectAll({"alpha", "beta"}));
  MeshNode& a = node("alpha");
  EXPECT_EQ(a.close(), 0);
  EXPECT_EQ(a.host().seen.back(), R"({"event":"state","state":{"phase":"idle"}})");
  EXPECT_TRUE(basetest::eventually([&] { return !relay_->connected(a.pub()); }, 5s));
  EXPECT_TRUE(node("beta").until([](const Value& s) { return phase(s) == "connected"; }));
}

}  // namespace
}  // namespace meshtest
