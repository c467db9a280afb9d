// Garbage and forged datagrams sent straight to a node's path socket (found
// among the process's own sockets) change nothing: no event, no counter, no
// lost peer, and the node goes on answering.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "two_nodes.h"

namespace linetest {
namespace {

std::vector<std::string> hostileDatagrams(const Keys& sender) {
  std::mt19937 rng(42);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::string key(sender.pub.begin(), sender.pub.end());
  std::vector<std::string> d = {
      "",
      "x",
      "RLY2",
      "RLY2" + key + noise(64),  // relay data, but not from the relay's address
      "RLYC" + noise(40),
      "ORNA",
      "ORNA" + noise(20),
      "ORNA" + key + noise(80),
      std::string("\x01\0\0\0", 4) + noise(144),  // a handshake initiation's shape
      std::string("\x02\0\0\0", 4) + noise(88),   // a handshake response's shape
      std::string("\x03\0\0\0", 4) + noise(60),   // a cookie reply's shape
      std::string("\x04\0\0\0", 4) + noise(200),  // transport data with a made-up index
      // A STUN binding success answer naming another address (6.6.6.6:6666).
      std::string("\x01\x01\x00\x0c\x21\x12\xa4\x42", 8) + noise(12) +
          std::string("\x00\x20\x00\x08\x00\x01\x3a\x38\x27\x14\xa2\x44", 12),
      noise(65507),
  };
  for (int i = 0; i < 40; ++i) d.push_back(noise(1 + rng() % 1500));
  return d;
}

void sendTo(std::uint16_t port, const std::vector<std::string>& datagrams) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  for (const auto& d : datagrams) {
    EXPECT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(d.size()));
  }
  ::close(s);
}

// The peer lines of a "get" reply: its keys, allowed addresses and endpoints.
std::vector<std::string> peerLines(const std::string& reply) {
  std::vector<std::string> kept;
  std::istringstream text(unb64(reply.substr(std::min<std::size_t>(3, reply.size()))));
  for (std::string l; std::getline(text, l);) {
    for (const char* key : {"public_key=", "allowed_ip=", "endpoint="}) {
      if (l.rfind(key, 0) == 0) kept.push_back(l);
    }
  }
  return kept;
}

std::size_t events(const Node& n) {
  return static_cast<std::size_t>(
      std::count_if(n.seen.begin(), n.seen.end(), [](const std::string& l) { return isEvent(l); }));
}

TEST_F(TwoNodes, GarbageOnThePathSocketChangesNothing) {
  start({"-stun", relay->stunAddress()});
  join(relay);
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());

  const auto ports = b->udpPorts();
  ASSERT_EQ(ports.size(), 1u) << "the path socket is the node's only UDP socket";
  const std::string config = b->cmd("get");
  ASSERT_EQ(peerLines(config).size(), 3u) << unb64(config.substr(3));
  const Stats before = b->stats();

  sendTo(ports[0], hostileDatagrams(ka));
  ASSERT_EQ(b->cmd("relay-stats").rfind("ok ", 0), 0u) << "still answering";

  EXPECT_TRUE(aToB());
  EXPECT_TRUE(bToA());
  const Stats after = b->stats();
  EXPECT_LE(after.received.frames - before.received.frames, 2u)
      << "nothing but the two real datagrams may count as relayed";
  EXPECT_EQ(events(*b), 2u) << "no event but for the real datagrams";
  EXPECT_EQ(peerLines(b->cmd("get")), peerLines(config))
      << "the peer and its endpoint are unchanged";
  EXPECT_EQ(b->close(), 0);
  EXPECT_EQ(a->close(), 0);
}

}  // namespace
}  // namespace linetest
