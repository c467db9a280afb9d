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
  // (base::closedError() after close(), anything else counts as a failure).
  virtual boost::asio::awaitable<base::Result<std::size_t>> read(
      std::span<std::uint8_t> packet) = 0;
  // One IP packet if one is waiting, without waiting; nothing otherwise.
  // A device that cannot tell never has one.
  virtual std::optional<std::size_t> tryRead(std::span<std::uint8_t>) { return std::nullopt; }
  virtual boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) = 0;

  // Batches, for a device that can do better than one packet a call. The
  // first packet is waited for, the others are those already waiting. A
  // device that can keep a packet longer than its buffer (but the first's)
  // ends the batch there and hands it out first in the next. Returns how
  // many were read, each one's size in `sizes`. The default: read(), then
  // tryRead() while packets wait.
  virtual boost::asio::awaitable<base::Result<std::size_t>> readBatch(
      std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes);
  // Writes the packets in order; the first failure ends the batch. The
  // default: write() each.
  virtual boost::asio::awaitable<base::Error> writeBatch(
      std::span<const std::span<const std::uint8_t>> packets);

  virtual int mtu() const = 0;
  virtual void close() = 0;
  // Called (once, from any thread) when the tunnel device fails by itself.
  virtual void onFailure(std::function<void(base::Error)> handler) = 0;
};

}  // namespace wg
