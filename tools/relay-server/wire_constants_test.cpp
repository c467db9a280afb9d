// The relay test server takes its wire constants from the node's
// engine/constants.h, so a wrong constant would agree with itself in every
// test between the two. Here each is pinned to the value the relay protocol
// fixes, written out.
#include <gtest/gtest.h>

#include <string_view>

#include "engine/constants.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

std::string_view text(const char (&magic)[4]) { return {magic, 4}; }

TEST(RelayWire, TextsAreTheProtocols) {
  const struct {
    std::string_view name, value, want;
  } cases[] = {
      {"version", engine::kRelayVersion, "relay/3"},
      {"replaced notice", engine::kReplacedCode, "replaced"},
      {"request and reply magic", text(engine::kRelayRequestMagic), "RLYR"},
      {"call magic", text(engine::kRelayCallMagic), "RLYC"},
      {"data magic", text(engine::kRelayDataMagic), "RLY2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

TEST(RelayWire, SizesAndTimesAreTheProtocols) {
  const struct {
    std::string_view name;
    std::uint64_t value, want;
  } cases[] = {
      {"key before each frame's payload", engine::kKeySize, 32},
      {"largest payload", engine::kMaxDatagram, 65535},
      {"largest frame", engine::kMaxRelayFrame, 65567},
      {"largest message the node reads", engine::kMaxRelayMessage, 66591},
      {"UDP token", engine::kUdpTokenSize, 16},
      {"token id", engine::kRelayIdSize, 8},
      {"nonce", engine::kNonceSize, 16},
      {"tag", engine::kTagSize, 16},
      {"request and reply", engine::kRelayRequestSize, 60},
      {"call", engine::kRelayCallSize, 52},
      {"upstream data around the datagram", engine::kRelayDataOverhead, 68},
      {"largest datagram over UDP", engine::kRelayUdpMaxDatagram, 1384},
      {"largest UDP message", engine::kRelayUdpMaxMessage, 1452},
      {"smallest downstream data", engine::kRelayDownMin, 37},
      {"STUN magic cookie", engine::kStunCookie, 0x2112A442},
      {"STUN header", engine::kStunHeader, 20},
      {"STUN transaction id", engine::kStunTxidSize, 12},
      {"STUN binding request", engine::kStunBindingRequest, 0x0001},
      {"STUN XOR-MAPPED-ADDRESS", engine::kStunXorMappedAddress, 0x0020},
      {"seconds a UDP path stays up unproven", std::uint64_t(engine::kAliveFor / 1s), 15},
      {"seconds a call answers a request", std::uint64_t(engine::kCallWithin / 1s), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

}  // namespace
}  // namespace relay
