// Port-mapping requests to the router, and its answers, as the node uses
// them: a mapping of the path socket's UDP port on the router's public side,
// in PCP (RFC 6887) or, for routers that speak only the older protocol,
// NAT-PMP (RFC 6886). Both go to the router's port 5351; every integer is
// big-endian.
//
//   PCP MAP request (60)      2, opcode 1, 0 0, lifetime (4), client address
//                             (16, IPv4-mapped), nonce (12), protocol 17, 0 0 0,
//                             internal port, suggested port, suggested address (16)
//   PCP MAP answer (60-1100)  2, 0x81, 0, result, lifetime, epoch, 12 zero bytes,
//                             then the request's body with the assigned port and
//                             address; options after it are ignored
//   NAT-PMP address request   0, 0                 answer (12): 0, 128, result (2),
//                                                  epoch (4), public address (4)
//   NAT-PMP UDP map request   0, 1, 0 0, internal port, suggested port,
//   (12)                      lifetime             answer (16): 0, 129, result (2),
//                                                  epoch, internal, public port, lifetime
//
// A lifetime of zero deletes a mapping. Parsing checks everything that ties
// an answer to its request (opcode, nonce, protocol, internal port); the
// caller checks that it came from the router's port 5351.
#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/path_message.h"

namespace engine {

inline constexpr std::uint16_t kPortMapServerPort = 5351;
inline constexpr std::size_t kPcpNonceSize = 12;
inline constexpr std::size_t kPcpMapSize = 60;
inline constexpr std::size_t kPcpMaxSize = 1100;
inline constexpr std::size_t kNatPmpAddressAnswerSize = 12;
inline constexpr std::size_t kNatPmpMapAnswerSize = 16;
inline constexpr std::uint8_t kPcpResultSuccess = 0;
inline constexpr std::uint8_t kPcpResultUnsupportedVersion = 1;

using PcpNonce = std::array<std::uint8_t, kPcpNonceSize>;

struct PcpMapRequest {
  boost::asio::ip::address_v4 client;  // the request's source address
  PcpNonce nonce{};
  std::uint16_t internalPort = 0;
  std::uint16_t suggestedPort = 0;  // 0: any
  std::optional<boost::asio::ip::address_v4> suggestedAddress;
  std::uint32_t lifetime = 0;  // seconds; 0 deletes
};

std::vector<std::uint8_t> encodePcpMap(const PcpMapRequest& r);
std::vector<std::uint8_t> encodeNatPmpAddress();
// `lifetime` 0 and `suggestedPort` 0 delete the mapping of `internalPort`.
std::vector<std::uint8_t> encodeNatPmpMap(std::uint16_t internalPort, std::uint16_t suggestedPort,
                                          std::uint32_t lifetime);

// What an answer says: `external` is the mapped address and port (NAT-PMP's
// address answer gives no port, its map answer no address: 0.0.0.0). A PCP
// failure's `lifetime` is how long the router expects it to last.
struct PortMapAnswer {
  std::uint16_t result = 0;  // the protocol's own result code; 0 is success
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  Addr external;
  // A mapping was made: success, a lifetime and a port.
  bool mapped() const { return result == 0 && lifetime > 0 && external.port() != 0; }
};

// The answer to `asked`, or nullopt for anything else (too short or long,
// another version, opcode, nonce, protocol or internal port, a public
// address that is not IPv4). A router that speaks only NAT-PMP answers a PCP
// request in NAT-PMP: `natPmpOnly` is set for such an answer.
std::optional<PortMapAnswer> parsePcpMap(ByteView d, const PcpMapRequest& asked,
                                         bool* natPmpOnly = nullptr);
std::optional<PortMapAnswer> parseNatPmpAddress(ByteView d);
std::optional<PortMapAnswer> parseNatPmpMap(ByteView d, std::uint16_t internalPort);

// "success", "not authorized" and so on, with the code: for the trace.
std::string pcpResultText(std::uint8_t code);
std::string natPmpResultText(std::uint16_t code);

}  // namespace engine
