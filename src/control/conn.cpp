/*
 * Runs the client side of the control protocol over one WebSocket. `dial` opens the socket and
 * takes the challenge from the first message; after that `request` and `next` both read through
 * `receive`, which parses one text message at a time. They share the queue: `request` puts in the
 * events that arrive before its answer, and `next` empties it before reading the socket. As both
 * read the same stream, running them together would let one take the other's message.
 */
#include "control/conn.h"

#include "base/json.h"
#include "control/address.h"
#include "control/protocol.h"

namespace control {

using base::Context;
using base::Error;
using base::Result;

namespace {

// Roughly what a decoded event holds: its records and the texts they own.
std::size_t footprint(const Event& e) {
  // Uses text sizes, not capacities, so moving an event into or out of the queue does not change
  // the result. `request` adds this number and `next` subtracts it, so both must compute it alike.
  std::size_t n = sizeof(Event) + e.name.size() + e.outcome.size();
  for (const Peer& p : e.peers) n += sizeof(Peer) + p.name.size() + p.key.size();
  return n;
}

// One message's text; a binary message is an error.
asio::awaitable<Result<std::string>> readText(std::shared_ptr<base::WebSocket> socket,
                                              Context ctx) {
  auto op = socket->read(ctx);
  auto m = co_await std::move(op);
  if (!m) co_return m.error();
  if (!m->text) co_return Error("subnet control answered with a binary frame");
  co_return std::move(m->data);
}

}  // namespace

const Error& eventFloodError() {
  static const Error e("subnet control sent more events during a request than may be queued");
  return e;
}

asio::awaitable<Result<Conn>> dial(Context parent, std::string address, base::Trust trust) {
  // One deadline covers both the connecting and the wait for the challenge. The two steps do not
  // get the full time each.
  const Context ctx =
      Context::withTimeout(parent, co_await asio::this_coro::executor, kDialTimeout);
  auto open = base::dialWebSocket(ctx, controlURL(address), kMaxMessage, std::move(trust));
  auto socket = co_await std::move(open);
  if (!socket) co_return socket.error();
  auto read = readText(*socket, ctx);
  auto first = co_await std::move(read);
  // From here on the socket is open, so each failing path closes it before returning.
  if (!first) {
    (*socket)->close();
    co_return first.error();
  }
  auto challenge = parseChallenge(*first);
  if (!challenge) {
    (*socket)->close();
    co_return challenge.error();
  }
  // Filled only once the challenge has been parsed, so a Conn returned with success has both its
  // socket and its challenge.
  Conn c;
  c.challenge = std::move(challenge->challenge);
  c.expiresAt = challenge->expiresAt;
  c.socket_ = std::move(*socket);
  co_return c;
}

asio::awaitable<Result<Message>> Conn::receive(Context ctx) {
  auto read = readText(socket_, ctx);
  auto text = co_await std::move(read);
  if (!text) co_return text.error();
  Result<Message> m = parse(*text);
  co_return m;
}

asio::awaitable<Result<std::string>> Conn::request(Context parent, std::string op, Body body) {
  // Null on a Conn that `dial` has not filled. `close` leaves the pointer set, so a later request
  // gets its error from the socket.
  if (!socket_) co_return Error("control connection is closed");
  const Context ctx =
      Context::withTimeout(parent, co_await asio::this_coro::executor, kRequestTimeout);
  Body members = std::move(body);
  // try_emplace keeps a member that is already there, so a "v" or "op" given in the body wins over
  // the defaults.
  members.try_emplace("v", base::json::Writer().string(kVersion).take());
  members.try_emplace("op", base::json::Writer().string(op).take());
  base::json::Writer w;
  w.beginObject();
  // The values are already encoded JSON and go in unquoted; a plain text value without its own
  // quotes would break the message.
  for (const auto& [name, value] : members) w.key(name).raw(value);
  w.endObject();
  auto write = socket_->write(ctx, true, w.take());
  Error written = co_await std::move(write);
  if (written) co_return written;
  // Each read uses the same context, so a stream of events cannot extend the time allowed for the
  // answer.
  for (;;) {
    auto read = receive(ctx);
    auto m = co_await std::move(read);
    if (!m) co_return m.error();
    if (m->kind == Message::Kind::Event) {
      const std::size_t size = footprint(m->event);
      // Tested before adding, so a queue of exactly kMaxQueuedEvents is allowed and the next event
      // fails.
      if (queued_->events.size() >= kMaxQueuedEvents ||
          queued_->bytes + size > kMaxQueuedEventBytes) {
        // A protocol violation like any other: the connection is not used again.
        socket_->close();
        *queued_ = Queued{};
        co_return eventFloodError();
      }
      // The size was taken before the move below, which may leave the event's texts empty.
      queued_->bytes += size;
      queued_->events.push_back(std::move(m->event));
      continue;
    }
    co_return std::move(m->result);
  }
}

asio::awaitable<Result<Event>> Conn::next(Context ctx) {
  // Looked at before the socket, so events already queued can still be read after `close`.
  if (!queued_->events.empty()) {
    Event e = std::move(queued_->events.front());
    queued_->events.pop_front();
    // Measured on the event after it was moved out, which gives back the amount that `request`
    // added.
    queued_->bytes -= footprint(e);
    co_return e;
  }
  if (!socket_) co_return Error("control connection is closed");
  for (;;) {
    auto read = receive(ctx);
    auto m = co_await std::move(read);
    if (!m) co_return m.error();
    // Anything that is not an event is dropped here and the loop reads on.
    if (m->kind == Message::Kind::Event) co_return std::move(m->event);
  }
}

asio::awaitable<Error> Conn::ping(Context ctx) {
  if (!socket_) co_return Error("control connection is closed");
  auto ping = socket_->ping(ctx);
  Error e = co_await std::move(ping);
  co_return e;
}

void Conn::close() {
  if (socket_) socket_->close();
}

}  // namespace control
