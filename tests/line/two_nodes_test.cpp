// Datagrams through the relay and then over a direct path, the counters on
// both sides of the relay, a relay that replaces another, its refusals, and
// the end of input ending everything.
#include "two_nodes.h"

#include <thread>

namespace linetest {
namespace {

// Without -stun every WireGuard datagram goes through the relay's WebSocket:
// what one node sent the other received, and the relay forwarded exactly
// their sum.
TEST_F(TwoNodes, RelayCarriesDatagramsBothWaysAndCountsMatchTheRelay) {
  start();
  join(relay);
  ASSERT_EQ(a->cmd("send-udp 10.0.0.2:5000 aGk="), "ok");
  const std::string hi = b->next("event recv-udp ");
  EXPECT_TRUE(hi.rfind("event recv-udp 10.0.0.1:", 0) == 0 && hi.ends_with(" 5000 aGk=")) << hi;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(aToB()) << i;
    ASSERT_TRUE(bToA()) << i;
  }
  Stats sa, sb;
  const bool settled = eventually([&] {
    sa = a->stats();
    sb = b->stats();
    return sa.sent.frames == sb.received.frames && sb.sent.frames == sa.received.frames &&
           sa.sent.frames + sb.sent.frames == relay.frames();
  });
  EXPECT_TRUE(settled) << "A sent " << sa.sent.frames << " received " << sa.received.frames
                       << ", B sent " << sb.sent.frames << " received " << sb.received.frames
                       << ", relay " << relay.frames();
  EXPECT_GE(sa.sent.frames, 5u) << "a handshake and four datagrams at least";
  EXPECT_EQ(sa.sent.bytes, sb.received.bytes);
  EXPECT_EQ(sb.sent.bytes, sa.received.bytes);
  EXPECT_EQ(relay->counts().udpFrames, 0u) << "no relay UDP path without -stun";

  // The device reports both keys; endpoints as the peer's key, the port as 33073.
  const std::string got = a->cmd("get");
  ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
  const std::string text = unb64(got.substr(3));
  EXPECT_NE(text.find("public_key=" + kb.pubHex()), std::string::npos) << text;
  EXPECT_NE(text.find("listen_port=33073"), std::string::npos) << text;

  EXPECT_EQ(a->close(), 0);
  EXPECT_EQ(b->close(), 0);
}

// With -stun the nodes find a direct path; once they have, datagrams no
// longer cross the relay. A receiver counts a relayed datagram before it
// reaches the device, and the relay counts it before forwarding it, so both
// counts include it by the time its event is out; the sender counts it once
// its send has completed, which may come after the event.
TEST_F(TwoNodes, DirectPathWithStunLeavesTheRelay) {
  start({"-stun", relay->stunAddress()});
  join(relay);
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());

  // Direct once a datagram each way leaves both receivers' relay counts alone.
  auto received = [&] { return std::pair(a->stats().received.frames, b->stats().received.frames); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool direct = false;
  while (!direct && std::chrono::steady_clock::now() < deadline) {
    const auto before = received();
    ASSERT_TRUE(aToB());
    ASSERT_TRUE(bToA());
    direct = received() == before;
    if (!direct) std::this_thread::sleep_for(100ms);  // discovery runs on its own timers
  }
  ASSERT_TRUE(direct) << "no direct path within 30 s";

  // Every relayed datagram counted by its sender too, then none more.
  Stats sa, sb;
  ASSERT_TRUE(eventually([&] {
    sa = a->stats();
    sb = b->stats();
    return sa.sent.frames == sb.received.frames && sb.sent.frames == sa.received.frames;
  })) << "A sent "
      << sa.sent.frames << " received " << sa.received.frames << ", B sent " << sb.sent.frames
      << " received " << sb.received.frames;
  const std::uint64_t relayed = relay.frames();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(aToB()) << i;
    ASSERT_TRUE(bToA()) << i;
  }
  const Stats ea = a->stats(), eb = b->stats();
  EXPECT_EQ(ea.received.frames, sa.received.frames);
  EXPECT_EQ(eb.received.frames, sb.received.frames);
  EXPECT_EQ(ea.sent.frames, sa.sent.frames);
  EXPECT_EQ(eb.sent.frames, sb.sent.frames);
  EXPECT_EQ(relay.frames(), relayed) << "the relay's counts stop growing once direct";
  EXPECT_EQ(a->close(), 0);
  EXPECT_EQ(b->close(), 0);
}

// A second "relay" replaces the first: the old relay loses the nodes, the new
// one carries their datagrams.
TEST_F(TwoNodes, SecondRelayReplacesTheFirst) {
  Relay other;
  start();
  join(relay);
  ASSERT_TRUE(aToB());
  ASSERT_EQ(a->cmd("relay " + other->url() + " " + b64(hello(ka))), "ok");
  ASSERT_EQ(b->cmd("relay " + other->url() + " " + b64(hello(kb))), "ok");
  EXPECT_TRUE(eventually([&] { return !relay->connected(ka.pub) && !relay->connected(kb.pub); }));
  EXPECT_TRUE(other->connected(ka.pub));
  const std::uint64_t before = relay.frames();
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());
  EXPECT_EQ(relay.frames(), before);
  EXPECT_GE(other.frames(), 2u);
  EXPECT_EQ(a->close(), 0);
  EXPECT_EQ(b->close(), 0);
}

TEST_F(TwoNodes, RelayRefusalsAnswerWithTheirErrorLines) {
  Relay signing("lab secret");
  start();
  struct Case {
    std::string url, hello, prefix, contains;
  };
  const Case cases[] = {
      {relay->url(), hello(ka, 1), "error relay: brisel: relay refused: ", "expired"},
      {relay->url(), hello(ka, 0, "relay/2"), "error relay: brisel: relay refused: ", "version"},
      {signing->url(), hello(ka), "error relay: brisel: relay refused: ", "ticket"},
      {"ws://127.0.0.1:1/", hello(ka), "error relay: brisel: relay connection: ", ""},
  };
  for (const auto& c : cases) {
    const std::string got = a->cmd("relay " + c.url + " " + b64(c.hello));
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
    EXPECT_NE(got.find(c.contains), std::string::npos) << got;
  }
  EXPECT_FALSE(relay->connected(ka.pub));
  EXPECT_EQ(a->cmd("relay " + relay->url() + " " + b64(hello(ka))), "ok")
      << "a refusal changes nothing";
  EXPECT_TRUE(relay->connected(ka.pub));
  EXPECT_EQ(a->close(), 0);
}

// The end of the input closes the engine: the relay loses the node and the
// process exits 0 with its sockets and forwarders.
TEST_F(TwoNodes, EndOfInputEndsEverything) {
  start({"-tcp", "-stun", relay->stunAddress()});
  join(relay);
  ASSERT_TRUE(aToB());
  ASSERT_EQ(a->cmd("tcp-connect 0 10.0.0.2:80").rfind("ok ", 0), 0u);
  ASSERT_EQ(b->cmd("tcp-expose 80 127.0.0.1:1"), "ok 80");
  EXPECT_EQ(a->close(), 0);
  EXPECT_TRUE(eventually([&] { return !relay->connected(ka.pub); }));
  EXPECT_TRUE(relay->connected(kb.pub));
  EXPECT_EQ(b->close(), 0);
  EXPECT_TRUE(eventually([&] { return !relay->connected(kb.pub); }));
}

}  // namespace
}  // namespace linetest
