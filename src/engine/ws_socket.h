// The WebSocket under the relay link: ws or wss (TLS verified against the
// system trust store and the server's host name), one strand per socket.
//
// Every operation runs on the socket's strand, so reads, writes, pings and
// closes may come from any task. Writes (and pings) wait their turn, so at
// most one is in flight; one task reads. A write or ping whose context ends
// closes the socket: a half-written frame leaves nothing worth keeping.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace engine {

// Where to dial: the parts of a ws or wss URL.
struct wsTarget {
  bool tls = false;
  std::string host;        // name or address to connect to and verify
  std::string port;        // the URL's port or the scheme's default
  std::string hostHeader;  // the URL's host, with the port when given
  std::string path;        // path and query, at least "/"
};
base::Result<wsTarget> parseWsURL(std::string_view url);

struct wsMessage {
  bool text = false;
  std::string data;
};

class wsSocket {
 public:
  virtual ~wsSocket() = default;
  // The next data message, without a time limit.
  virtual asio::awaitable<base::Result<wsMessage>> read() = 0;
  virtual asio::awaitable<base::Error> write(const base::Context& ctx, bool text,
                                             std::string data) = 0;
  // A ping, then its pong (seen by the read in progress).
  virtual asio::awaitable<base::Error> ping(const base::Context& ctx) = 0;
  // Closes the transport at once, without the closing handshake. Thread-safe.
  virtual void close() = 0;
  // The closing handshake with status 1000 and no reason, then the transport.
  virtual asio::awaitable<void> closeNormal() = 0;
  // Raised once the transport is closed.
  virtual const base::Event& closed() const = 0;
};

// Opens the WebSocket with `readLimit` as the largest incoming message.
asio::awaitable<base::Result<std::shared_ptr<wsSocket>>> dialWebSocket(const base::Context& ctx,
                                                                       std::string_view url,
                                                                       std::size_t readLimit);

}  // namespace engine
