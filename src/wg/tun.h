// The tunnel device: where the device reads the IP packets it encrypts and
// writes the ones it decrypted. Implemented by the user-space stack, the
// Windows adapter and, for tests, a Linux TUN device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace wg {

class Tun {
 public:
  virtual ~Tun() = default;
  // One IP packet into `packet`; an error ends the device's reading task
  // (closedError() after close(), anything else counts as a failure).
  virtual boost::asio::awaitable<base::Result<std::size_t>> read(
      std::span<std::uint8_t> packet) = 0;
  // One IP packet if one is waiting, without waiting; nothing otherwise.
  // A device that cannot tell never has one.
  virtual std::optional<std::size_t> tryRead(std::span<std::uint8_t>) { return std::nullopt; }
  virtual boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) = 0;
  virtual int mtu() const = 0;
  virtual void close() = 0;
  // Called (once, from any thread) when the tunnel device fails by itself.
  virtual void onFailure(std::function<void(base::Error)> handler) = 0;
};

}  // namespace wg
