// The transport binding: how the device sends and receives its datagrams.
//
// The device owns no socket. `open` gives it one or more receive functions,
// each of which the device runs in a task of its own; every call fills one or
// more of the slots it is given (at most batchSize()) and the loop ends when
// a receive function fails with base::closedError(). Endpoints are opaque to
// the device: it stores what parseEndpoint made of an "endpoint=" line and
// hands it back to send().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wg {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // What "get" shows after "endpoint=".
  virtual std::string text() const = 0;
  // Bytes that identify the sender for cookies (address and port, or a key).
  virtual std::vector<std::uint8_t> bytes() const = 0;
};
using EndpointPtr = std::shared_ptr<const Endpoint>;

// One entry of a receive call: the caller's buffer in, size and sender out.
struct ReceiveSlot {
  std::span<std::uint8_t> buffer;
  std::size_t size = 0;
  EndpointPtr endpoint;
};

// Fills the first slots with datagrams and returns how many, or an error. A
// datagram too long for its slot (but the first) may wait for the next call.
using ReceiveFn =
    std::function<boost::asio::awaitable<base::Result<std::size_t>>(std::span<ReceiveSlot>)>;

class Bind {
 public:
  struct Opened {
    std::vector<ReceiveFn> receivers;
    std::uint16_t port = 0;  // the port "get" reports as listen_port
  };

  virtual ~Bind() = default;
  virtual base::Result<Opened> open(std::uint16_t port) = 0;
  virtual base::Error close() = 0;
  // Sends each datagram, in order, to `to`.
  virtual boost::asio::awaitable<base::Error> send(
      std::span<const std::span<const std::uint8_t>> datagrams, EndpointPtr to) = 0;
  virtual base::Result<EndpointPtr> parseEndpoint(std::string_view text) = 0;
  virtual base::Error setMark(std::uint32_t mark) = 0;
  virtual std::size_t batchSize() const = 0;
};

}  // namespace wg
