// The one WebSocket client, below the control connection and the relay link:
// ws or wss, with wss verified against the system trust store and the URL's
// host name (plus extra PEM certificates, for tests).
//
// Every operation runs on the socket's strand, so reads, writes, pings and
// closes may come from any task. One task reads at a time. Writes and pings
// take turns (a single writer), so at most one frame is being written. An
// operation whose context ends closes the socket: a half-written frame or an
// abandoned wait leaves nothing worth keeping. A failed read closes it too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"

namespace base {

// Which certificates a wss dial accepts: the system's trust store, plus any
// extra PEM certificates (tests only).
struct Trust {
  std::string extraPEM;
  bool system = true;
};

struct WsMessage {
  bool text = false;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next data message, text or binary; pings, pongs and close frames are
  // answered here.
  virtual asio::awaitable<Result<WsMessage>> read(Context ctx) = 0;
  // One message, after the write or ping before it.
  virtual asio::awaitable<Error> write(Context ctx, bool text, std::string data) = 0;
  // A ping, then its pong (seen by the read in progress) within the context.
  virtual asio::awaitable<Error> ping(Context ctx) = 0;
  // Closes the transport at once, without the closing handshake.
  virtual void close() = 0;
  // The closing handshake with status 1000 and no reason (at most 5 seconds),
  // then the transport.
  virtual asio::awaitable<void> closeNormal() = 0;
  // Raised once the transport is closed.
  virtual const Event& closed() const = 0;
};

// Opens the WebSocket to a "ws" or "wss" URL, with `readLimit` as the largest
// incoming message. The socket's strand is made from the caller's executor.
asio::awaitable<Result<std::shared_ptr<WebSocket>>> dialWebSocket(Context ctx, std::string url,
                                                                  std::size_t readLimit,
                                                                  Trust trust = {});

}  // namespace base
