// The admission a join returns, and the checks that decide whether the node may use it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "control/message.h"

namespace control {

// An IP prefix such as 10.1.2.0/24; `bits` is -1 for the invalid prefix.
struct Prefix {
  boost::asio::ip::address address;
  int bits = -1;

  bool valid() const { return bits >= 0; }
  // Whether `a` has the same family and the same first `bits` bits.
  bool contains(const std::optional<boost::asio::ip::address>& a) const;
  std::string text() const;  // empty for the invalid prefix
};

// The empty text gives the invalid prefix; other bad texts fail.
base::Result<Prefix> parsePrefix(std::string_view text);

struct Subnet {
  std::string name;
  std::string owner;
  std::uint64_t deviceLimit = 0;
  Prefix network;
};

struct Admission {
  Subnet subnet;
  Peer node;
  std::vector<Peer> peers;
  std::string relay;
  std::string stun;
  std::string ticket;  // raw JSON, passed to the relay unchanged
  std::uint64_t ticketExp = 0;

  // The checks in order; an api::Error "bad_admission" with the failing part as detail.
  base::Error check(std::span<const std::uint8_t> publicKey, std::string_view subnetName) const;

  // {"v":"relay/3","ticket":T} with the ticket byte for byte.
  std::string hello() const;
};

base::Result<Admission> parseAdmission(std::string_view raw);

// WireGuard configuration text: the private key, replace_peers and each peer
// whose key decodes, named by its key text as endpoint.
std::string uapi(std::span<const std::uint8_t> privateKey, const std::vector<Peer>& peers);

}  // namespace control
