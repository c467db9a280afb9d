// Beast's HTTP templates are instantiated here and nowhere else in the
// session, over engine::Stream only.
//
// An exchange: take an idle connection of the client's pool for the port, or
// dial one on a fresh strand; run the exchange on that strand; give the
// connection back when the response was read whole and both sides keep it
// alive. A kept connection is watched while it waits, so one the member
// closes is closed and dropped at once; one the member closes just as a
// request goes out fails before any response byte, so such a failure is
// retried once on a new connection when the request can be sent again.
#include "session/http_peer.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "base/quote.h"

namespace session {

namespace beast = boost::beast;
namespace http = beast::http;
using base::Context;
using base::Error;
using base::Result;

// While a connection waits in a pool, a one-byte read watches it, so that
// the member's close (or bytes nobody asked for) ends it at once instead of
// at the next exchange, the member's side half-closed meanwhile.
struct IdleWatch {
  asio::cancellation_signal stop;  // the read's; emitted by wake()
  base::Event ended;
  // On the connection's strand:
  bool stopped = false;  // wake() wants the connection back
  bool fresh = false;    // stopped with nothing come: the connection may serve
};

struct HttpConn {
  std::shared_ptr<engine::Stream> stream;
  // Read ahead of the parser, kept with the connection. Bounded, or a chunk
  // line or trailer without end would grow it for as long as the member sends.
  beast::flat_buffer buffer{HttpPeer::kReadAhead};
  bool reused = false;
  // Set by put(), taken by wake() after take() handed the connection out.
  std::shared_ptr<IdleWatch> watch;

  void close() { engine::closeOnStrand(stream); }
};
using ConnPtr = std::shared_ptr<HttpConn>;

// Idle connections of one client, by port. The mutex guards the lists only.
class HttpPool : public std::enable_shared_from_this<HttpPool> {
 public:
  // The caller wakes the connection (wake()) before using it.
  ConnPtr take(std::uint16_t port) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(port);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    ConnPtr c = std::move(it->second.back());
    it->second.pop_back();
    c->reused = true;
    return c;
  }

  // Keeps `c` for later, watched, or closes it when the pool is closed or full.
  void put(std::uint16_t port, ConnPtr c) {
    auto w = std::make_shared<IdleWatch>();
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      auto& list = idle_[port];
      kept = !closed_ && list.size() < HttpPeer::kIdlePerPort;
      if (kept) {
        c->watch = w;
        list.push_back(c);
      }
    }
    if (!kept) return c->close();
    auto ex = c->stream->get_executor();
    asio::co_spawn(ex, watch(weak_from_this(), port, std::move(c), std::move(w)), asio::detached);
  }

  void close() {
    std::map<std::uint16_t, std::vector<ConnPtr>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& [port, list] : idle) {
      for (auto& c : list) c->close();
    }
  }

 private:
  // On the connection's strand, until wake() stops it or the read ends by
  // itself, which closes the connection and drops it from the pool.
  static asio::awaitable<void> watch(std::weak_ptr<HttpPool> pool, std::uint16_t port, ConnPtr c,
                                     std::shared_ptr<IdleWatch> w) {
    std::uint8_t byte = 0;
    beast::error_code ec;
    std::size_t n = 0;
    if (!w->stopped) {
      auto reading = c->stream->async_read_some(
          asio::buffer(&byte, 1), asio::bind_cancellation_slot(w->stop.slot(), base::use_nothrow));
      std::tie(ec, n) = co_await std::move(reading);
    }
    w->fresh = w->stopped && n == 0 && (!ec || ec == asio::error::operation_aborted);
    if (!w->fresh) {
      if (auto p = pool.lock()) p->drop(port, c);
      c->close();
    }
    w->ended.raise();
  }

  void drop(std::uint16_t port, const ConnPtr& c) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(port);
    if (it == idle_.end()) return;
    std::erase(it->second, c);
  }

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::uint16_t, std::vector<ConnPtr>> idle_;
};

namespace {

Error failed(std::string_view what, const beast::error_code& ec) {
  // Only a body can fill the read-ahead: a header trips the parser's limit
  // first, as long as the read-ahead holds a whole header.
  static_assert(HttpPeer::kReadAhead >= HttpPeer::kHeaderLimit);
  if (ec == http::error::buffer_overflow) {
    return Error(std::string(what) + ": chunk header or trailer over " +
                 std::to_string(HttpPeer::kReadAhead) + " bytes");
  }
  return Error::wrap(std::string(what) + ": ", Error::fromCode(ec));
}

Error tooLarge() { return api::toError(api::Error{"too_large", "", ""}); }

// While it lives, the end of `ctx` closes the connection, which ends the
// operations waiting on it.
class CloseOnEnd {
 public:
  CloseOnEnd(const Context& ctx, const ConnPtr& c)
      : reg_(ctx.onEnd([s = c->stream] { engine::closeOnStrand(s); })) {}

 private:
  Context::Registration reg_;
};

// The failure of an operation bounded by `limit` within `ctx`: the limit's
// own end names the limit, anything else the operation.
Error boundedFailure(std::string_view what, const Context& limit, const Context& ctx,
                     const beast::error_code& ec) {
  if (limit.ended() && !ctx.ended()) return Error::wrap(std::string(what) + ": ", limit.err());
  return failed(what, ec);
}

// Methods whose requests may be sent again after a kept connection failed.
bool idempotent(const Outbound& o) {
  return o.method == "GET" || o.method == "HEAD" || o.method == "OPTIONS" || o.method == "TRACE";
}

// The request line, Host and the host's headers. The client owns the
// message's framing, so Content-Length, Transfer-Encoding and Trailer given
// by the host are left out and set from the body instead.
template <class Body>
Result<http::request<Body>> buildRequest(const Outbound& o, std::uint64_t length) {
  if (!validMethod(o.method)) return Error("invalid method " + base::quote(o.method));
  http::request<Body> req;
  req.version(11);
  req.method_string(o.method);
  req.target(o.to.target);
  req.set(http::field::host, o.to.hostHeader);
  for (const auto& [name, value] : o.headers) {
    if (!validHeaderName(name)) return Error("invalid header field name " + base::quote(name));
    if (!validHeaderValue(value)) {
      return Error("invalid header field value for " + base::quote(name));
    }
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    req.set(name, value);
  }
  if (length > 0 || o.method == "POST" || o.method == "PUT" || o.method == "PATCH") {
    req.content_length(length);
  }
  return req;
}

template <class Fields>
HttpHead headOf(const http::response_header<Fields>& h) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : h) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return HttpHead{static_cast<int>(h.result_int()), joinHeaders(fields)};
}

// Reads the response header into a fresh parser, past any interim 1xx
// response other than 101. The body limit is set first: the parser checks a
// Content-Length against it as soon as the header is read.
template <class Body>
asio::awaitable<beast::error_code> readHead(ConnPtr c,
                                            std::optional<http::response_parser<Body>>& p,
                                            bool headRequest,
                                            boost::optional<std::uint64_t> bodyLimit) {
  for (;;) {
    p.emplace();
    p->header_limit(HttpPeer::kHeaderLimit);
    p->body_limit(bodyLimit);
    if (headRequest) p->skip(true);
    auto [ec, n] = co_await http::async_read_header(*c->stream, c->buffer, *p, base::use_nothrow);
    if (ec) co_return ec;
    const unsigned status = p->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return ec;
  }
}

// Whether the connection may carry another exchange once the response to
// `req` was read whole. The parser weighs every Connection field, HTTP/1.0
// and a body that ended with the connection; the client's own "close" ends
// it too (RFC 9112, 9.6); after a 101 it speaks another protocol; and bytes
// past the response are an answer nobody asked for.
template <class Request, class Body>
bool reusable(const Request& req, const http::response_parser<Body>& p, const HttpConn& c) {
  return p.keep_alive() && req.keep_alive() && p.get().result_int() != 101 && c.buffer.size() == 0;
}

struct Outcome {
  Error err;
  bool keepAlive = false;    // the connection may serve another exchange
  bool nothingBack = false;  // failed before any response byte
};

struct FetchOutcome : Outcome {
  std::optional<HttpReply> reply;
};

asio::awaitable<FetchOutcome> fetchOn(ConnPtr c,
                                      std::shared_ptr<http::request<http::string_body>> req) {
  FetchOutcome out;
  auto [wec, wn] = co_await http::async_write(*c->stream, *req, base::use_nothrow);
  if (wec) {
    out.err = failed("write request", wec);
    out.nothingBack = true;
    co_return out;
  }
  std::optional<http::response_parser<http::string_body>> p;
  // One byte over the limit is how a body past kMaxBody shows.
  auto reading = readHead(c, p, req->method() == http::verb::head, HttpPeer::kMaxBody + 1);
  beast::error_code ec = co_await std::move(reading);
  if (ec == http::error::body_limit) {  // a Content-Length past the limit
    out.err = tooLarge();
    co_return out;
  }
  if (ec) {
    out.err = failed("read response", ec);
    out.nothingBack = !p->got_some();
    co_return out;
  }
  auto [rec, rn] = co_await http::async_read(*c->stream, c->buffer, *p, base::use_nothrow);
  if (rec == http::error::body_limit) {
    out.err = tooLarge();
    co_return out;
  }
  if (rec) {
    out.err = failed("read response body", rec);
    co_return out;
  }
  auto& res = p->get();
  if (res.body().size() > HttpPeer::kMaxBody) {
    out.err = tooLarge();
    co_return out;
  }
  out.keepAlive = reusable(*req, *p, *c);
  out.reply = HttpReply{headOf(res.base()), std::move(res.body())};
  co_return out;
}

// The upload of one streamed request body, beside the response's reading.
struct Upload {
  base::Event done;
  Error err;  // why the body could not be sent
  bool complete = false;
};

asio::awaitable<void> sendBody(ConnPtr c, std::shared_ptr<BodyPipe> pipe, std::uint64_t length,
                               Context ctx, std::chrono::milliseconds writeLimit,
                               std::shared_ptr<Upload> up) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t sent = 0;
  while (sent < length) {
    auto reading = pipe->read(ctx);
    auto piece = co_await std::move(reading);
    if (!piece) {
      up->err = Error::wrap("request body: ", piece.error());
      break;
    }
    if (!*piece || (*piece)->size() > length - sent) {
      up->err = Error("request body: not the declared length of " + std::to_string(length));
      break;
    }
    Context limit = Context::withTimeout(ctx, ex, writeLimit);
    beast::error_code ec;
    {
      CloseOnEnd guard(limit, c);
      auto [wec, n] =
          co_await asio::async_write(*c->stream, asio::buffer(**piece), base::use_nothrow);
      ec = wec;
    }
    limit.cancel();
    if (ec) {
      up->err = boundedFailure("write request body", limit, ctx, ec);
      break;
    }
    sent += (*piece)->size();
    pipe->consumed();
  }
  up->complete = sent == length;
  if (up->err) pipe->closeRead(up->err);
  up->done.raise();
}

// Ends the upload when the exchange ends first: the member stops getting the
// body, and a write waiting on the pipe fails.
asio::awaitable<void> endUpload(ConnPtr c, std::shared_ptr<BodyPipe> pipe,
                                std::shared_ptr<Upload> up) {
  if (pipe) pipe->closeRead(Error("stream finished"));
  if (up && !up->done.raised()) {
    c->close();
    auto waiting = up->done.wait();
    co_await std::move(waiting);
  }
}

// Bounds the wait for the response headers by `limit`, counted from when the
// request has been written whole (at once without an upload): a slow upload
// is the host's pace, not the member's. Ends early when `wait` ends.
asio::awaitable<void> limitHeaderWait(std::shared_ptr<Upload> up, Context wait,
                                      std::chrono::milliseconds limit,
                                      std::shared_ptr<std::atomic<bool>> expired) {
  auto ex = co_await asio::this_coro::executor;
  if (up) {
    auto sending = wait.run(up->done.wait());
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
  asio::steady_timer timer(ex, limit);
  auto timing = wait.run(timer.async_wait(base::use_nothrow));
  auto timed = co_await std::move(timing);
  if (!timed) co_return;
  expired->store(true);
  wait.cancel();
}

using StreamParser = http::response_parser<http::buffer_body>;

// The request's header, written within `limit`.
asio::awaitable<Error> writeHead(ConnPtr c, std::shared_ptr<http::request<http::empty_body>> req,
                                 Context ctx, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  http::request_serializer<http::empty_body> sr(*req);
  Context bounded = Context::withTimeout(ctx, ex, limit);
  beast::error_code ec;
  {
    CloseOnEnd guard(bounded, c);
    auto [wec, n] = co_await http::async_write_header(*c->stream, sr, base::use_nothrow);
    ec = wec;
  }
  bounded.cancel();
  co_return ec ? boundedFailure("write request", bounded, ctx, ec) : Error();
}

// The response's header into `p`, within `limit` of the request's end (see
// limitHeaderWait).
asio::awaitable<Error> awaitHead(ConnPtr c, bool headRequest, std::shared_ptr<Upload> up,
                                 Context ctx, std::chrono::milliseconds limit,
                                 std::optional<StreamParser>& p) {
  auto ex = co_await asio::this_coro::executor;
  Context wait = Context::withCancel(ctx);
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, limitHeaderWait(up, wait, limit, expired), asio::detached);
  beast::error_code ec;
  {
    CloseOnEnd guard(wait, c);
    auto reading = readHead(c, p, headRequest, boost::none);
    ec = co_await std::move(reading);
  }
  wait.cancel();
  if (!ec) co_return Error();
  co_return expired->load() ? Error("read response: timeout awaiting response headers")
                            : failed("read response", ec);
}

// What became of a response's body.
struct Delivery {
  bool taken = true;  // the sink took all it was handed
  Error err;          // why the body could not be read to its end
};

// Hands the response's head and then its body, a chunk a read, to `sink`
// until the body ends, a read fails or the sink takes no more.
asio::awaitable<Delivery> deliver(ConnPtr c, std::optional<StreamParser>& p, HttpPeer::Sink sink) {
  Delivery d;
  {
    auto handing = sink.head(headOf(p->get().base()));
    d.taken = co_await std::move(handing);
  }
  // Room for a whole chunk ahead of the parser: each read takes at most the
  // buffer's free space, which after the header is a few hundred bytes, and
  // every read that brings bytes is one chunk event.
  c->buffer.reserve(HttpPeer::kChunk);
  std::string buf(HttpPeer::kChunk, '\0');
  while (d.taken && !p->is_done()) {
    auto& body = p->get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await http::async_read_some(*c->stream, c->buffer, *p, base::use_nothrow);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = buf.size() - p->get().body().size;
    if (got > 0) {
      auto handing = sink.chunk(std::string(buf.data(), got));
      d.taken = co_await std::move(handing);
    }
    if (ec) {
      d.err = failed("read response body", ec);
      break;
    }
  }
  co_return d;
}

// One streamed exchange: the request's header, its body beside the
// response (sendBody), the response's header, then its body to `sink`.
asio::awaitable<Outcome> streamOn(ConnPtr c, std::shared_ptr<http::request<http::empty_body>> req,
                                  std::shared_ptr<BodyPipe> pipe, std::uint64_t length,
                                  HttpPeer::Sink sink, Context ctx, HttpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  Outcome out;
  auto writing = writeHead(c, req, ctx, limits.write);
  out.err = co_await std::move(writing);
  if (out.err) {
    out.nothingBack = true;
    co_return out;
  }

  std::shared_ptr<Upload> up;
  if (pipe && length > 0) {
    up = std::make_shared<Upload>();
    asio::co_spawn(ex, sendBody(c, pipe, length, ctx, limits.write, up), asio::detached);
  }

  std::optional<StreamParser> p;
  auto awaiting = awaitHead(c, req->method() == http::verb::head, up, ctx, limits.header, p);
  out.err = co_await std::move(awaiting);
  if (out.err) {
    out.nothingBack = !p->got_some() && !up;
    auto ending = endUpload(c, pipe, up);
    co_await std::move(ending);
    // A member that stopped reading the body fails the upload first.
    if (up && up->err) out.err = up->err;
    co_return out;
  }
  auto delivering = deliver(c, p, std::move(sink));
  const Delivery d = co_await std::move(delivering);
  out.err = d.err;
  const bool whole = d.taken && !out.err && p->is_done();
  auto ending = endUpload(c, pipe, up);
  co_await std::move(ending);
  out.keepAlive = whole && reusable(*req, *p, *c) && (!up || up->complete);
  co_return out;
}

// On the connection's strand: ends the watch of a connection taken from a
// pool; whether it may serve (nothing came while it waited).
asio::awaitable<bool> wake(ConnPtr c) {
  std::shared_ptr<IdleWatch> w = std::exchange(c->watch, nullptr);
  w->stopped = true;
  w->stop.emit(asio::cancellation_type::terminal);
  auto waiting = w->ended.wait();
  co_await std::move(waiting);
  co_return w->fresh;
}

// An idle connection of `pool` to `port` that may serve, if there is one.
asio::awaitable<ConnPtr> takeIdle(std::shared_ptr<HttpPool> pool, std::uint16_t port) {
  while (ConnPtr c = pool->take(port)) {
    auto waking = asio::co_spawn(c->stream->get_executor(), wake(c), asio::use_awaitable);
    const bool fresh = co_await std::move(waking);
    if (fresh) co_return c;
  }
  co_return nullptr;
}

// Dials `port` on a fresh strand, which the connection then keeps.
asio::awaitable<Result<ConnPtr>> open(asio::any_io_executor ex, HttpPeer::Dial dial, Context ctx,
                                      std::uint16_t port) {
  auto strand = asio::make_strand(ex);
  auto dialing = asio::co_spawn(strand, dial(ctx, port), asio::use_awaitable);
  Result<engine::Stream> s = co_await std::move(dialing);
  if (!s) co_return Error::wrap("dial: ", s.error());
  auto c = std::make_shared<HttpConn>();
  c->stream = std::make_shared<engine::Stream>(std::move(*s));
  co_return c;
}

}  // namespace

HttpPeer::HttpPeer(asio::any_io_executor ex, lan::Record record, const base::Context& parent,
                   Dial dial, HttpLimits limits)
    : ex_(std::move(ex)),
      record_(std::move(record)),
      ctx_(Context::withCancel(parent)),
      dial_(std::move(dial)),
      limits_(limits),
      buffered_(std::make_shared<HttpPool>()),
      streaming_(std::make_shared<HttpPool>()) {}

HttpPeer::~HttpPeer() { close(); }

std::shared_ptr<HttpPeer> HttpPeer::create(asio::any_io_executor ex, lan::Record record,
                                           const base::Context& parent, Dial dial,
                                           HttpLimits limits) {
  return std::shared_ptr<HttpPeer>(
      new HttpPeer(std::move(ex), std::move(record), parent, std::move(dial), limits));
}

void HttpPeer::close() {
  ctx_.cancel();
  buffered_->close();
  streaming_->close();
}

asio::awaitable<Result<HttpReply>> HttpPeer::fetch(Context ctx, Outbound req, std::string body) {
  auto self = shared_from_this();
  if (body.size() > kMaxBody) co_return tooLarge();
  auto built = buildRequest<http::string_body>(req, body.size());
  if (!built) co_return built.error();
  auto message = std::make_shared<http::request<http::string_body>>(std::move(*built));
  message->body() = std::move(body);
  const std::uint16_t port = req.to.port;
  Context exchange = Context::withTimeout(ctx, ex_, limits_.exchange);

  for (int attempt = 0;; ++attempt) {
    auto taking = takeIdle(buffered_, port);
    ConnPtr c = co_await std::move(taking);
    if (!c) {
      auto dialing = open(ex_, dial_, exchange, port);
      auto got = co_await std::move(dialing);
      if (!got) {
        Error why = ctx.ended() ? ctx.err() : got.error();
        exchange.cancel();
        co_return why;
      }
      c = std::move(*got);
    }
    FetchOutcome out;
    {
      CloseOnEnd guard(exchange, c);
      auto op = asio::co_spawn(c->stream->get_executor(), fetchOn(c, message), asio::use_awaitable);
      out = co_await std::move(op);
    }
    const bool ended = exchange.ended();
    if (out.reply && out.keepAlive && !ended) {
      buffered_->put(port, c);
    } else {
      c->close();
    }
    if (out.err && ended) {
      Error why = exchange.err();
      exchange.cancel();
      co_return why;
    }
    if (out.err && out.nothingBack && c->reused && attempt == 0 && idempotent(req)) continue;
    exchange.cancel();
    if (out.err) co_return out.err;
    co_return std::move(*out.reply);
  }
}

asio::awaitable<Error> HttpPeer::stream(Context ctx, Outbound req, std::shared_ptr<BodyPipe> body,
                                        std::uint64_t length, Sink sink) {
  auto self = shared_from_this();
  if (!body) length = 0;
  auto built = buildRequest<http::empty_body>(req, length);
  if (!built) {
    if (body) body->closeRead(built.error());
    co_return built.error();
  }
  auto message = std::make_shared<http::request<http::empty_body>>(std::move(*built));
  const std::uint16_t port = req.to.port;

  for (int attempt = 0;; ++attempt) {
    auto taking = takeIdle(streaming_, port);
    ConnPtr c = co_await std::move(taking);
    if (!c) {
      Context limit = Context::withTimeout(ctx, ex_, limits_.dial);
      auto dialing = open(ex_, dial_, limit, port);
      auto got = co_await std::move(dialing);
      limit.cancel();
      if (!got) {
        Error why = ctx.ended() ? ctx.err() : got.error();
        if (body) body->closeRead(why);
        co_return why;
      }
      c = std::move(*got);
    }
    Outcome out;
    {
      CloseOnEnd guard(ctx, c);
      auto op = asio::co_spawn(c->stream->get_executor(),
                               streamOn(c, message, body, length, sink, ctx, limits_),
                               asio::use_awaitable);
      out = co_await std::move(op);
    }
    if (out.keepAlive && !ctx.ended()) {
      streaming_->put(port, c);
    } else {
      c->close();
    }
    if (out.err && out.nothingBack && c->reused && attempt == 0 && !body) continue;
    Error why = out.err && ctx.ended() ? ctx.err() : out.err;
    if (body) body->closeRead(why ? why : Error("stream finished"));
    co_return why;
  }
}

}  // namespace session
