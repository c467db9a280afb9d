// The fixture of the tests with two line-protocol nodes on loopback and a
// relay server in this process:
//
//   test --stdin/stdout--> brisel A (10.0.0.1) --ws / udp--> relay <--ws / udp-- brisel B
//   (10.0.0.2)
//                               \____________ direct path with -stun ____________/
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "node.h"

namespace linetest {

using namespace std::chrono_literals;

class TwoNodes : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& extra = {}) {
    auto args = [&](const char* address) {
      std::vector<std::string> v{"-address", address};
      v.insert(v.end(), extra.begin(), extra.end());
      return v;
    };
    a = std::make_unique<Node>(args("10.0.0.1"));
    b = std::make_unique<Node>(args("10.0.0.2"));
    ASSERT_EQ(a->ready, "ready");
    ASSERT_EQ(b->ready, "ready");
  }

  // Both nodes on `r`, each configured with the other as its peer, each
  // listening on port 5000.
  void join(Relay& r) {
    ASSERT_EQ(a->cmd("relay " + r->url() + " " + b64(hello(ka))), "ok");
    ASSERT_EQ(b->cmd("relay " + r->url() + " " + b64(hello(kb))), "ok");
    ASSERT_EQ(a->cmd("set " + b64(peerConfig(ka, kb, "10.0.0.2"))), "ok");
    ASSERT_EQ(b->cmd("set " + b64(peerConfig(kb, ka, "10.0.0.1"))), "ok");
    ASSERT_EQ(a->cmd("listen-udp 5000"), "ok");
    ASSERT_EQ(b->cmd("listen-udp 5000"), "ok");
  }

  // Sends a datagram of its own from one node to the other's port 5000 and
  // waits for the event that reports it.
  testing::AssertionResult exchange(Node& from, Node& to, const std::string& toAddress,
                                    const std::string& fromAddress) {
    const std::string payload = "datagram " + std::to_string(++sent_);
    const std::string reply = from.cmd("send-udp " + toAddress + ":5000 " + b64(payload));
    if (reply != "ok") return testing::AssertionFailure() << "send-udp: " << reply;
    const std::string want = " 5000 " + b64(payload);
    const std::string got = to.next([&](const std::string& l) {
      return l.rfind("event recv-udp " + fromAddress + ":", 0) == 0 && l.ends_with(want);
    });
    if (got.empty()) return testing::AssertionFailure() << "no event for " << payload;
    return testing::AssertionSuccess();
  }
  testing::AssertionResult aToB() { return exchange(*a, *b, "10.0.0.2", "10.0.0.1"); }
  testing::AssertionResult bToA() { return exchange(*b, *a, "10.0.0.1", "10.0.0.2"); }

  Relay relay;
  Keys ka = makeKeys(), kb = makeKeys();
  std::unique_ptr<Node> a, b;
  int sent_ = 0;
};

}  // namespace linetest
