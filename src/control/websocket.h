// The WebSocket under a control connection: ws or wss (TLS verified against
// the system trust store and the server's host name), one strand per socket.
//
// Every operation runs on the socket's strand, so reads, writes, pings and
// closes may come from any task; at most one read and one write are in flight.
// An operation whose context ends closes the socket: a control connection
// whose wait was abandoned is never used again.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace control {

// Where to dial: the parts of a ws or wss URL.
struct Target {
  bool tls = false;
  std::string host;        // name or address to connect to and verify
  std::string port;        // empty: the scheme's default
  std::string hostHeader;  // the URL's host, port included
  std::string path;
};

// Which certificates a wss dial accepts: the system's trust store, plus any
// extra PEM certificates (tests only).
struct Trust {
  std::string extraPEM;
  bool system = true;
};

class Socket {
 public:
  virtual ~Socket() = default;

  // The next data message's bytes; a binary message is an error.
  virtual asio::awaitable<base::Result<std::string>> read(const base::Context& ctx) = 0;
  // One text message.
  virtual asio::awaitable<base::Error> write(const base::Context& ctx, std::string text) = 0;
  // A ping, then the pong (seen by the read in progress).
  virtual asio::awaitable<base::Error> ping(const base::Context& ctx) = 0;
  // Closes the transport at once, without the closing handshake. Thread-safe.
  virtual void close() = 0;
};

// Opens the WebSocket with `readLimit` as the largest incoming message.
asio::awaitable<base::Result<std::shared_ptr<Socket>>> dialWebSocket(const base::Context& ctx,
                                                                     const Target& target,
                                                                     std::size_t readLimit,
                                                                     const Trust& trust);

}  // namespace control
