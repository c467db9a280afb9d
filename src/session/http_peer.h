// The HTTP clients for one member of the subnet (`httpPeer`): a buffered
// client for "fetch" and a streaming client for "stream", each with its own
// pool of kept-alive connections to that member. A connection is kept only
// while both sides may use it again, and closed as soon as the member ends it.
//
// HTTP/1.1 without TLS, no proxy, and a redirect is a response like any
// other. Connections come from the dial function by port (the URL's host
// only names the member, which the caller has already resolved).
//
// Time limits (HttpLimits, 60 seconds each unless a test says otherwise):
//  - buffered: the whole exchange, from dial to the last body byte;
//  - streaming: the dial, the wait for the response headers, and every single
//    write to the connection; reading the body has no limit.
// Engine streams have no expiry of their own, so every limit is a context
// whose end closes the connection, which ends whatever waits on it.
//
// Memory: a fetch holds its request and response (each at most kMaxBody);
// a stream holds one kChunk of response and one piece of request body; each
// connection reads at most kReadAhead ahead of the parser.
//
// Threading: any thread may call. Every operation on a connection runs on
// that connection's strand (the strand it was dialled on); the pools' mutex
// guards only the idle lists. An exchange ends early when its context ends,
// and close() (or the end of the peer's context) ends every exchange that
// runs under a context derived from ctx().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/result.h"
#include "engine/stream.h"
#include "lan/view.h"
#include "session/body_pipe.h"
#include "session/http_request.h"

namespace session {

struct HttpLimits {
  std::chrono::milliseconds exchange{std::chrono::seconds(60)};
  std::chrono::milliseconds dial{std::chrono::seconds(60)};
  std::chrono::milliseconds header{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(60)};
};

struct HttpHead {
  int status = 0;
  Headers headers;  // lower-case names, repeated values joined
};

struct HttpReply {
  HttpHead head;
  std::string body;
};

class HttpPool;

class HttpPeer : public std::enable_shared_from_this<HttpPeer> {
 public:
  // Request and response bodies of a fetch, at most.
  static constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
  // A stream's response body is delivered in pieces of at most this size.
  static constexpr std::size_t kChunk = 64 * 1024;
  // Response headers larger than this fail the exchange.
  static constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
  // Bytes read from a connection ahead of the parser, at most. A header, a
  // chunk's size line with its extensions and a trailer each wait there until
  // they are whole; the parser itself bounds only the header.
  static constexpr std::size_t kReadAhead = kHeaderLimit;
  // Idle connections kept per port and client.
  static constexpr std::size_t kIdlePerPort = 4;

  // Opens a connection to `port` of the member. Called on the strand the
  // connection is to use, so the stream it returns runs there. Must not be a
  // coroutine lambda with captures: it returns the dial's awaitable, which
  // must not refer to the function object.
  using Dial =
      std::function<asio::awaitable<base::Result<engine::Stream>>(base::Context, std::uint16_t)>;

  // How a stream hands its response on: each returns false when the event
  // could not be delivered, which ends the exchange without an error. The
  // next read from the member starts only after the previous one returned.
  // Like Dial, each must return an awaitable that does not refer to the
  // function object.
  struct Sink {
    std::function<asio::awaitable<bool>(HttpHead)> head;
    std::function<asio::awaitable<bool>(std::string)> chunk;
  };

  static std::shared_ptr<HttpPeer> create(asio::any_io_executor ex, lan::Record record,
                                          const base::Context& parent, Dial dial,
                                          HttpLimits limits = {});
  ~HttpPeer();

  const lan::Record& record() const { return record_; }
  // A child of the connection's; ends with close().
  const base::Context& ctx() const { return ctx_; }

  // Cancels ctx() and closes the idle connections of both clients; a
  // connection still in use is closed when its exchange ends.
  void close();

  // A whole exchange with the buffered client. A response body of more than
  // kMaxBody fails with the api::Error "too_large"; other failures carry the
  // client's error text.
  asio::awaitable<base::Result<HttpReply>> fetch(base::Context ctx, Outbound req, std::string body);

  // An exchange with the streaming client. With `body` the request declares
  // Content-Length `length` and takes its bytes from the pipe; the reading
  // end is closed on every way out. Returns no error when the response was
  // delivered whole or a delivery was refused.
  asio::awaitable<base::Error> stream(base::Context ctx, Outbound req,
                                      std::shared_ptr<BodyPipe> body, std::uint64_t length,
                                      Sink sink);

 private:
  HttpPeer(asio::any_io_executor ex, lan::Record record, const base::Context& parent, Dial dial,
           HttpLimits limits);

  const asio::any_io_executor ex_;
  const lan::Record record_;
  const base::Context ctx_;
  const Dial dial_;
  const HttpLimits limits_;
  const std::shared_ptr<HttpPool> buffered_;
  const std::shared_ptr<HttpPool> streaming_;
};

}  // namespace session
