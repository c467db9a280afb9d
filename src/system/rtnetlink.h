// Requests to the kernel's routing netlink (NETLINK_ROUTE): the few changes
// the Linux system interface makes to its own link. Each request asks for an
// acknowledgement and waits for it, so a refused change comes back as the
// kernel's error rather than passing unnoticed.
//
// Not thread-safe: one owner makes its requests one after another. A request
// waits at most kAnswerLimit for the kernel's answer.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace sys {

class Rtnetlink {
 public:
  static constexpr std::chrono::seconds kAnswerLimit{5};

  static base::Result<std::unique_ptr<Rtnetlink>> create();
  ~Rtnetlink();
  Rtnetlink(const Rtnetlink&) = delete;
  Rtnetlink& operator=(const Rtnetlink&) = delete;

  // RTM_NEWADDR: `address` with its on-link prefix on the link `index`.
  base::Error addAddress(int index, boost::asio::ip::address_v4 address, int prefixLength);
  // RTM_NEWLINK: the link's MTU, and the link brought up.
  base::Error setUp(int index, int mtu);

 private:
  explicit Rtnetlink(int fd) : fd_(fd) {}
  // Sends the message in `message` (its header's length, type and flags set)
  // and waits for the acknowledgement of its sequence number.
  base::Error request(std::vector<std::uint8_t>& message);

  int fd_;
  std::uint32_t sequence_ = 0;
};

}  // namespace sys
