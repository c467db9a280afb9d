// Configuration and relay texts the engine tests hand to their engines.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <string>

#include "base/base64.h"
#include "wg/crypto.h"
#include "wg/uapi.h"

namespace enginetest {

// A peer section: the peer's key, its key as endpoint, its address alone.
inline std::string peerText(const wg::Key& pub, boost::asio::ip::address_v4 address) {
  return "public_key=" + wg::hexKey(pub) + "\nendpoint=" + base::encodeBase64URL(pub) +
         "\nallowed_ip=" + address.to_string() + "/32\n";
}

// The relay hello with an unsigned ticket of the "lab" subnet for `pub`.
inline std::string labHello(const wg::Key& pub, std::chrono::system_clock::time_point expiry) {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  return R"({"v":"relay/3","ticket":{"body":{"subnet":"lab","key":")" + base::encodeBase64URL(pub) +
         R"(","exp":)" + std::to_string(seconds) + "}}}";
}

}  // namespace enginetest
