// One line-protocol node on its own: the replies to well-formed and malformed
// commands, the lines that get none, the over-long line and the end of input.
#include <gtest/gtest.h>

#include "base/quote.h"
#include "node.h"

namespace linetest {
namespace {

// Compared as a whole text, so the order of the members and the absence of spaces count as well as
// the zeros.
const std::string kZeroStats =
    R"(ok {"sent":{"frames":0,"bytes":0},"received":{"frames":0,"bytes":0}})";

TEST(LineProtocol, ReadyThenRepliesInOrderThenExitZero) {
  Node n({"-address", "10.0.0.1"});
  ASSERT_EQ(n.ready, "ready");
  EXPECT_EQ(n.cmd("relay-stats"), kZeroStats);
  const std::string got = n.cmd("get");
  // Only the prefix is fixed here; what follows "ok " is the device's configuration in base64.
  ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
  EXPECT_EQ(n.close(), 0);
}

TEST(LineProtocol, EmptyInputStillEndsInOrder) {
  Node n({"-address", "10.0.0.1", "-tcp", "-mtu", "0"});
  EXPECT_EQ(n.ready, "ready");
  EXPECT_EQ(n.close(), 0);
  // `seen` is compared whole, so a stray line at startup or on the way out fails the test too.
  EXPECT_EQ(n.seen, std::vector<std::string>{"ready"});
}

// Every malformed command gets its own error line, and the process goes on.
TEST(LineProtocol, MalformedCommandsGetTheirErrorLines) {
  Node n({"-address", "10.0.0.1"});
  ASSERT_EQ(n.ready, "ready");
  const std::string unknown = "error unknown command";
  // Valid base64, so the refusal comes from the text inside it: the key has the 64 characters of a
  // 32-byte hex key, but 'z' is not a hex digit.
  const std::string badConfig = b64("private_key=" + std::string(64, 'z') + "\n");
  struct Case {
    std::string line;
    std::string reply;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // A wrong number of fields or wrong letter case makes a command unknown. The length given for
  // "get\0" keeps its zero byte in the line. "QUFB" is a complete base64 group, so the "=" after
  // it is the bad byte, at offset 4. Bad ports and addresses are reported even for the tcp
  // commands, although this node runs without -tcp: arguments are checked before the module.
  // Likewise a bad hello is reported rather than the failure to connect to port 1.
  const Case cases[] = {
      {"get extra", unknown},
      {"GET", unknown},
      {"Relay-stats", unknown},
      {"bogus", unknown},
      {"set", unknown},
      {"set a b", unknown},
      {"relay-stats now", unknown},
      {"listen-udp", unknown},
      {"listen-udp 1 2", unknown},
      {"send-udp 10.0.0.2:1", unknown},
      {"relay ws://127.0.0.1:1/", unknown},
      {"tcp-expose 0", unknown},
      {"tcp-connect 0 10.0.0.2:80 x", unknown},
      {std::string("get\0", 4), unknown},
      {"set !!!!", "error set: illegal base64 data at input byte 0"},
      {"set QUFB=", "error set: illegal base64 data at input byte 4"},
      {"set " + badConfig, "error set: ", true},
      {"listen-udp 70000", "error listen-udp: invalid port \"70000\": out of range 0 to 65535"},
      {"listen-udp -1", "error listen-udp: invalid port \"-1\": not a decimal number"},
      {"send-udp 10.0.0.2 aGk=", "error send-udp: invalid address \"10.0.0.2\": missing :PORT"},
      {"send-udp peer:1 aGk=",
       "error send-udp: invalid address \"peer:1\": \"peer\" is not an IPv4 address"},
      {"send-udp 10.0.0.2:65536 aGk=",
       "error send-udp: invalid address \"10.0.0.2:65536\": invalid port \"65536\": out of range "
       "0 to 65535"},
      {"send-udp 10.0.0.2:5000 a", "error send-udp: illegal base64 data at input byte 0"},
      {"relay ws://127.0.0.1:1/ %%", "error relay: illegal base64 data at input byte 0"},
      {"relay ws://127.0.0.1:1/ " + b64("{}"),
       "error relay: Hello: no ticket expiry ticket.body.exp"},
      {"relay ws://127.0.0.1:1/ " + b64(R"({"v":"relay/3","ticket":{"body":{"subnet":"s"}}})"),
       "error relay: Hello: no ticket expiry ticket.body.exp"},
      {"relay ws://127.0.0.1:1/ " + b64("not json"), "error relay: Hello: json: ", true},
      {"relay ws://127.0.0.1:1/ " + b64(R"({"ticket":{"body":{"exp":-5}}})"),
       "error relay: Hello: json: cannot unmarshal number -5 into uint64"},
      {"tcp-expose 70000 127.0.0.1:80",
       "error tcp-expose: invalid port \"70000\": out of range 0 to 65535"},
      {"tcp-expose 0 127.0.0.1:8080", "error tcp-expose: module disabled: run brisel with -tcp"},
      {"tcp-connect x 10.0.0.2:80", "error tcp-connect: invalid port \"x\": not a decimal number"},
      {"tcp-connect 0 10.0.0.2", "error tcp-connect: invalid address \"10.0.0.2\": missing :PORT"},
      {"tcp-connect 0 10.0.0.2:80", "error tcp-connect: module disabled: run brisel with -tcp"},
      // Fields split at Unicode white space; a carriage return before the line feed is dropped.
      {"\u3000relay-stats\u00a0", kZeroStats},
      {"relay-stats\r", kZeroStats},
      {"\trelay-stats \u2003 ", kZeroStats},
  };
  // All cases share one node and run in order, so a missing or extra reply line would also upset
  // the cases after it.
  for (const auto& c : cases) {
    const std::string got = n.cmd(c.line);
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.reply, 0), 0u) << base::quote(c.line) << " got " << got;
    } else {
      EXPECT_EQ(got, c.reply) << base::quote(c.line);
    }
  }
  // The engine's own refusal of a text begins with the engine's "set: ".
  EXPECT_EQ(n.cmd("set " + badConfig).rfind("error set: ", 0), 0u);
  // The zeros also show that none of the refused commands sent a frame to a relay.
  EXPECT_EQ(n.cmd("relay-stats"), kZeroStats) << "still serving after every failure";
  EXPECT_EQ(n.close(), 0);
  // cmd() passes over events, so their absence has to be checked on everything the process wrote.
  for (const auto& l : n.seen) EXPECT_FALSE(isEvent(l)) << l;
}

// Lines without fields get no reply: the next reply belongs to the next command.
TEST(LineProtocol, BlankLinesGetNoReply) {
  Node n({"-address", "10.0.0.1"});
  // Five lines: an empty one, a space, a tab with a carriage return, two Unicode spaces, and a
  // lone carriage return. A reply to one of them would be taken for the answer to relay-stats
  // below.
  n.sendRaw("\n \n\t\r\n\u3000\u2028\n\r\n");
  EXPECT_EQ(n.cmd("relay-stats"), kZeroStats);
  EXPECT_EQ(n.close(), 0);
  EXPECT_EQ(n.seen, (std::vector<std::string>{"ready", kZeroStats}));
}

// A line of 1 MiB is read; a longer one ends the input without a reply, and
// the line after it is never read.
TEST(LineProtocol, OverlongLineEndsTheInput) {
  Node n({"-address", "10.0.0.1"});
  ASSERT_EQ(n.ready, "ready");
  // Exactly 1,048,576 characters, not counting the line feed. The text is a single unknown field,
  // so the error reply shows that the line was accepted as a command.
  n.send(std::string(1024 * 1024, 'x'));
  EXPECT_EQ(n.nextLine(), "error unknown command");
  n.send(std::string(1024 * 1024 + 1, 'y'));
  // Had this been read, kZeroStats would appear in `seen` below.
  n.send("relay-stats");
  EXPECT_EQ(n.close(std::chrono::seconds(20)), 0);
  EXPECT_EQ(n.seen, (std::vector<std::string>{"ready", "error unknown command"}));
}

TEST(LineProtocol, TcpExposeWithTcpAnswersThePortBound) {
  Node n({"-address", "10.0.0.1", "-tcp"});
  ASSERT_EQ(n.ready, "ready");
  // Port 0 leaves the choice to the node, and the reply names the port it picked.
  const std::string picked = n.cmd("tcp-expose 0 127.0.0.1:8080");
  // Must stop the test on failure: std::stoul throws when the text after the first three
  // characters is not a number.
  ASSERT_EQ(picked.rfind("ok ", 0), 0u) << picked;
  EXPECT_GT(std::stoul(picked.substr(3)), 0u);
  EXPECT_EQ(n.cmd("tcp-expose 7000 127.0.0.1:8080"), "ok 7000");
  // The target differs from the one before, so it is the port alone that conflicts.
  const std::string taken = n.cmd("tcp-expose 7000 127.0.0.1:8081");
  EXPECT_EQ(taken.rfind("error tcp-expose: ", 0), 0u)
      << "the port is taken on the stack: " << taken;
  EXPECT_EQ(n.cmd("tcp-expose 0 localhost"),
            "error tcp-expose: target \"localhost\": not host:port");
  // No peer is configured, and still the answer is "ok": the command opens the local port without
  // first reaching 10.0.0.2.
  const std::string local = n.cmd("tcp-connect 0 10.0.0.2:80");
  ASSERT_EQ(local.rfind("ok ", 0), 0u) << local;
  EXPECT_GT(std::stoul(local.substr(3)), 0u);
  const std::string inUse = n.cmd("tcp-connect " + local.substr(3) + " 10.0.0.2:80");
  EXPECT_EQ(inUse.rfind("error tcp-connect: ", 0), 0u) << "the local port is in use: " << inUse;
  EXPECT_EQ(n.close(), 0);
}

TEST(LineProtocol, ListenUdpOpensOnePortOnce) {
  Node n({"-address", "10.0.0.1"});
  ASSERT_EQ(n.ready, "ready");
  EXPECT_EQ(n.cmd("listen-udp 5000"), "ok");
  // The second attempt must fail although it comes from the same process that holds the port.
  const std::string again = n.cmd("listen-udp 5000");
  EXPECT_EQ(again.rfind("error listen-udp: ", 0), 0u) << again;
  EXPECT_EQ(n.cmd("send-udp 10.0.0.2:5000 aGk="), "ok") << "a datagram to an unknown peer is sent";
  EXPECT_EQ(n.close(), 0);
}

}  // namespace
}  // namespace linetest
