// The control connection: a WebSocket on which the server first sends a
// challenge, then answers one request at a time and pushes events.
//
// Requests carry no identifier: at most one is outstanding, and the next
// message without an event answers it. Events that arrive while a request
// waits are queued and handed out by `next` first. The queue is bounded
// (kMaxQueuedEvents, kMaxQueuedEventBytes): a server that overruns it ends
// the request with eventFloodError() and the connection is closed, its queue
// dropped. `request` and `next` are never called at the same time; `ping` and `close`
// may be called from another task while `next` waits.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/result.h"
#include "base/websocket.h"
#include "control/message.h"

namespace control {

// A request body: member name to its value as encoded JSON.
using Body = std::map<std::string, std::string>;

class Conn {
 public:
  Conn() = default;

  base::Bytes challenge;
  std::uint64_t expiresAt = 0;

  // Sends `op` with `body` and waits at most 15 seconds for its response.
  // Gives the raw `result` (empty when absent) or the error, with a server
  // error as an api::Error record whose `from` is "control".
  asio::awaitable<base::Result<std::string>> request(base::Context ctx, std::string op, Body body);

  // The next event: a queued one first, else read with no bound of its own.
  asio::awaitable<base::Result<Event>> next(base::Context ctx);

  // A WebSocket ping; fails when no pong came back within the context.
  asio::awaitable<base::Error> ping(base::Context ctx);

  // Closes the socket at once; a waiting `next` then fails.
  void close();

  explicit operator bool() const { return socket_ != nullptr; }

 private:
  friend asio::awaitable<base::Result<Conn>> dial(base::Context, std::string, base::Trust);
  asio::awaitable<base::Result<Message>> receive(base::Context ctx);

  // Events queued during requests, and the size they hold.
  struct Queued {
    std::deque<Event> events;
    std::size_t bytes = 0;
  };

  std::shared_ptr<base::WebSocket> socket_;
  std::shared_ptr<Queued> queued_ = std::make_shared<Queued>();
};

// What a request ends with when the server pushes more events during it than
// the queue may hold.
const base::Error& eventFloodError();

// Opens the connection to the control server at `address` (host and port)
// and reads its challenge, within 15 seconds.
asio::awaitable<base::Result<Conn>> dial(base::Context ctx, std::string address, base::Trust trust);
inline asio::awaitable<base::Result<Conn>> dial(base::Context ctx, std::string address) {
  return dial(std::move(ctx), std::move(address), base::Trust{});
}

}  // namespace control
