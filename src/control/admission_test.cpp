#include "control/admission.h"

#include <gtest/gtest.h>

#include "base/api_error.h"

namespace control {
namespace {

using base::Bytes;

const Bytes kOwn(32, 1);
const std::string kOwnText = base::encodeBase64URL(kOwn);
const std::string kPeerA = base::encodeBase64URL(Bytes(32, 2));
const std::string kPeerB = base::encodeBase64URL(Bytes(32, 3));

struct Parts {
  std::string relay = "\"wss://relay.example/relay\"", stun = "\"stun.example:3478\"";
  std::string name = "\"lab\"", network = "\"10.1.2.0/24\"";
  std::string node = R"({"name":"me","address":"10.1.2.2","key":")" + kOwnText + "\"}";
  std::string peers = R"([{"name":"a","address":"10.1.2.3","key":")" + kPeerA +
                      R"("},{"name":"b","address":"10.1.2.4","key":")" + kPeerB + "\"}]";
  std::string ticket = R"({"body":{"exp":77,"node":"x"},"sig":"s"})";
};

std::string build(const Parts& p) {
  return R"({"subnet":{"name":)" + p.name + R"(,"owner":"did:orna:o","device_limit":5,"network":)" +
         p.network + R"(},"node":)" + p.node + R"(,"peers":)" + p.peers + R"(,"relay":)" + p.relay +
         R"(,"stun":)" + p.stun + (p.ticket.empty() ? "" : ",\"ticket\":" + p.ticket) + "}";
}

std::string peer(std::string name, std::string address, std::string key) {
  return R"({"name":")" + name + R"(","address":")" + address + R"(","key":")" + key + "\"}";
}

// "ok", the bad_admission detail, or "plain" for a decoding failure.
std::string outcome(const Parts& p) {
  auto a = parseAdmission(build(p));
  base::Error e = a ? a->check(kOwn, "lab") : a.error();
  if (!e) return "ok";
  const auto* rec = api::recordOf(e);
  return rec ? rec->code + ":" + rec->detail : "plain";
}

TEST(Admission, ParseAndCheck) {
  const std::string two =
      "[" + peer("a", "10.1.2.3", kPeerA) + "," + peer("b", "10.1.2.3", kPeerB) + "]";
  const struct {
    const char* name;
    std::function<void(Parts&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](Parts&) {}, "ok"},
      {"no peers", [](Parts& p) { p.peers = "null"; }, "ok"},
      {"ticket empty object", [](Parts& p) { p.ticket = "{}"; }, "ok"},
      {"ticket missing", [](Parts& p) { p.ticket = ""; }, "bad_admission:ticket"},
      {"ticket a string", [](Parts& p) { p.ticket = "\"t\""; }, "bad_admission:ticket"},
      {"ticket exp text", [](Parts& p) { p.ticket = R"({"body":{"exp":"1"}})"; },
       "bad_admission:ticket"},
      {"relay ws to 127.0.0.1", [](Parts& p) { p.relay = "\"ws://127.0.0.1:9/r\""; }, "ok"},
      {"relay ws elsewhere", [](Parts& p) { p.relay = "\"ws://relay.example/r\""; },
       "bad_admission:relay"},
      {"relay https", [](Parts& p) { p.relay = "\"https://relay.example\""; },
       "bad_admission:relay"},
      {"stun v6", [](Parts& p) { p.stun = "\"[::1]:3478\""; }, "bad_admission:stun"},
      {"stun port 0", [](Parts& p) { p.stun = "\"h:0\""; }, "bad_admission:stun"},
      {"stun port 65535", [](Parts& p) { p.stun = "\"h:65535\""; }, "ok"},
      // Checks run in order: a bad relay wins over a bad STUN address.
      {"relay and stun", [](Parts& p) { p.relay = p.stun = "\"x\""; }, "bad_admission:relay"},
      {"other subnet", [](Parts& p) { p.name = "\"lab2\""; }, "bad_admission:subnet"},
      {"network /25", [](Parts& p) { p.network = "\"10.1.2.0/25\""; }, "bad_admission:network"},
      {"network v6", [](Parts& p) { p.network = "\"fd00::/24\""; }, "bad_admission:network"},
      {"network empty", [](Parts& p) { p.network = "\"\""; }, "bad_admission:network"},
      {"network host bits", [](Parts& p) { p.network = "\"10.1.2.9/24\""; }, "ok"},
      {"network unparsable", [](Parts& p) { p.network = "\"10.1.2/24\""; }, "plain"},
      {"node outside", [](Parts& p) { p.node = peer("me", "10.1.3.2", kOwnText); },
       "bad_admission:node"},
      {"node no address", [](Parts& p) { p.node = peer("me", "", kOwnText); },
       "bad_admission:node"},
      {"node other key", [](Parts& p) { p.node = peer("me", "10.1.2.2", kPeerA); },
       "bad_admission:node"},
      {"node bad name", [](Parts& p) { p.node = peer("Me", "10.1.2.2", kOwnText); },
       "bad_admission:node"},
      {"node itself a peer",
       [](Parts& p) { p.peers = "[" + peer("me2", "10.1.2.9", kOwnText) + "]"; },
       "bad_admission:peers"},
      {"peers same address", [two](Parts& p) { p.peers = two; }, "bad_admission:peers"},
      {"peer on node address",
       [](Parts& p) { p.peers = "[" + peer("a", "10.1.2.2", kPeerA) + "]"; },
       "bad_admission:peers"},
      {"peer same name as node",
       [](Parts& p) { p.peers = "[" + peer("me", "10.1.2.3", kPeerA) + "]"; },
       "bad_admission:peers"},
      {"peer outside", [](Parts& p) { p.peers = "[" + peer("a", "10.9.2.3", kPeerA) + "]"; },
       "bad_admission:peers"},
      {"peer short key", [](Parts& p) { p.peers = "[" + peer("a", "10.1.2.3", "AAAA") + "]"; },
       "bad_admission:peers"},
      {"peer bad address", [](Parts& p) { p.peers = "[" + peer("a", "10.1.2.300", kPeerA) + "]"; },
       "plain"},
      {"not an object", [](Parts& p) { p.node = "3"; }, "plain"},
  };
  for (const auto& c : cases) {
    Parts p;
    c.change(p);
    EXPECT_EQ(outcome(p), c.want) << c.name;
  }
}

TEST(Admission, TicketAndHello) {
  Parts p;
  p.ticket = R"({ "body" : {"exp":77}, "z":[1,2] })";
  auto a = parseAdmission(build(p));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ticketExp, 77u);
  EXPECT_EQ(a->hello(), R"({"v":"relay/3","ticket":{ "body" : {"exp":77}, "z":[1,2] }})");
  EXPECT_EQ(a->subnet.network.text(), "10.1.2.0/24");
  EXPECT_EQ(a->subnet.deviceLimit, 5u);
  p.ticket = "{}";
  EXPECT_EQ(parseAdmission(build(p))->ticketExp, 0u);
}

TEST(Admission, Uapi) {
  const Bytes priv(32, 0xab);
  EXPECT_EQ(uapi(priv, {}),
            "private_key=abababababababababababababababababababababababababababababababab\n"
            "replace_peers=true\n");
  Peer ok{"a", boost::asio::ip::make_address("10.1.2.3"), kPeerA};
  Peer bad{"b", boost::asio::ip::make_address("10.1.2.4"), "AB"};
  const std::string text = uapi(priv, {bad, ok});
  EXPECT_EQ(text.substr(text.find("replace_peers=true\n") + 19),
            "public_key=0202020202020202020202020202020202020202020202020202020202020202\n"
            "allowed_ip=10.1.2.3/32\n"
            "endpoint=" +
                kPeerA + "\n");
}

}  // namespace
}  // namespace control
