/*
 * Dials a WebSocket over plain TCP or TLS and wraps it as a Socket whose stream is touched only on
 * one strand. Each public operation builds a coroutine for its strand part and passes it to
 * guarded(), which runs it there and closes the transport if the context ends first.
 * dialWebSocket() picks the stream type, and open() must succeed before the socket is handed out.
 * Pongs come back through a control callback that raises the event stored by the latest ping.
 */
#include "control/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace control {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using base::Context;
using base::Error;
using base::Result;
using base::use_nothrow;

using Strand = asio::strand<asio::any_io_executor>;
using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<ssl::stream<beast::tcp_stream>>;

Error failed(std::string_view what, const boost::system::error_code& ec) {
  return Error::wrap(std::string(what) + ": ", Error::fromCode(ec));
}

template <class Stream>
class WebSocket final : public Socket, public std::enable_shared_from_this<WebSocket<Stream>> {
 public:
  template <class... Args>
  WebSocket(Strand strand, std::shared_ptr<ssl::context> tls, Args&&... args)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  // Resolves, connects, does the TLS handshake if there is one and then the WebSocket handshake.
  // The target is passed on by reference, so it must live until this completes.
  asio::awaitable<Error> open(const Context& ctx, const Target& t, std::size_t readLimit) {
    auto self = this->shared_from_this();
    // Built before it is awaited: GCC 12 destroys temporaries inside a
    // co_await expression twice.
    auto op = openOnStrand(t, readLimit);
    Error e = co_await guarded(ctx, std::move(op));
    co_return e;
  }

  asio::awaitable<Result<std::string>> read(const Context& ctx) override {
    auto self = this->shared_from_this();
    auto op = readOnStrand();
    Result<std::string> r = co_await guarded(ctx, std::move(op));
    co_return r;
  }

  asio::awaitable<Error> write(const Context& ctx, std::string text) override {
    auto self = this->shared_from_this();
    auto op = writeOnStrand(std::move(text));
    Error e = co_await guarded(ctx, std::move(op));
    co_return e;
  }

  asio::awaitable<Error> ping(const Context& ctx) override {
    auto self = this->shared_from_this();
    base::Event pong;
    auto op = pingOnStrand(pong);
    Error e = co_await guarded(ctx, std::move(op));
    if (e) co_return e;
    // The pong arrives through the control callback, which Beast calls only while a read is
    // running, so without a concurrent read() this waits until the context ends.
    auto ponged = co_await ctx.run(pong.wait());
    if (!ponged || ctx.ended()) co_return ctx.err();
    co_return Error();
  }

  void close() override {
    // Posting keeps the close from racing with stream work on the strand, and the captured pointer
    // keeps the socket alive until it has run. Operations still pending then finish with an error.
    asio::post(strand_,
               [self = this->shared_from_this()] { beast::get_lowest_layer(self->ws_).close(); });
  }

 private:
  // Runs `op` on the strand; an ending context closes the socket, which ends
  // whatever the operation waits for. The caller keeps the socket alive.
  template <class R>
  asio::awaitable<R> guarded(const Context& ctx, asio::awaitable<R> op) {
    auto reg = ctx.onEnd([this] { close(); });
    R r = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    // The context's error replaces the operation's own, which would often be just the effect of
    // the close. Even a successful result is dropped here, because the socket is being closed.
    if (ctx.ended()) co_return ctx.err();
    co_return r;
  }

  asio::awaitable<Result<std::string>> readOnStrand() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_nothrow);
    if (ec) co_return failed("read", ec);
    if (!ws_.got_text()) co_return Error("subnet control answered with a binary frame");
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<Error> writeOnStrand(std::string text) {
    // This marks the outgoing message as text. The string itself lives in this coroutine's frame,
    // so the buffer stays valid until the write completes.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_nothrow);
    if (ec) co_return failed("write", ec);
    co_return Error();
  }

  asio::awaitable<Error> pingOnStrand(base::Event pong) {
    // Stored before the ping is sent, so a pong that arrives before async_ping completes still
    // finds its event.
    pong_ = pong;
    auto [ec] = co_await ws_.async_ping({}, use_nothrow);
    if (ec) co_return failed("ping", ec);
    co_return Error();
  }

  asio::awaitable<Error> openOnStrand(const Target& t, std::size_t readLimit) {
    tcp::resolver resolver(strand_);
    const std::string port = t.port.empty() ? (t.tls ? "443" : "80") : t.port;
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, port, use_nothrow);
    if (rec) co_return failed("resolve", rec);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, use_nothrow);
    if (cec) co_return failed("dial", cec);
    if constexpr (std::is_same_v<Stream, Secure>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
        co_return Error("tls: cannot set the server name");
      }
      // Both settings must come before the handshake: verify_peer makes a bad certificate chain
      // fail it, and the callback also requires the certificate to match the host that was
      // dialled.
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_nothrow);
      if (hec) co_return failed("tls", hec);
    }
    // The limit and the callback are set before the handshake, so they hold from the first read
    // on. A message over the limit fails its read.
    ws_.read_message_max(readLimit);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong_.raise();
    });
    auto [wec] = co_await ws_.async_handshake(t.hostHeader, t.path, use_nothrow);
    if (wec) co_return failed("handshake", wec);
    co_return Error();
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Stream ws_;
  base::Event pong_;  // the pong the latest ping waits for; strand only
};

// Builds a client context that leaves TLS 1.2 and newer enabled. Each step runs only while ec is
// clear, so the first failure is the one reported. With trust.system false, only the certificates
// in extraPEM are loaded as roots.
Result<std::shared_ptr<ssl::context>> tlsContext(const Trust& trust) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec && trust.system) tls->set_default_verify_paths(ec);
  if (!ec && !trust.extraPEM.empty())
    tls->add_certificate_authority(asio::buffer(trust.extraPEM), ec);
  if (ec) return failed("tls", ec);
  return tls;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Socket>>> dialWebSocket(const Context& ctx,
                                                               const Target& target,
                                                               std::size_t readLimit,
                                                               const Trust& trust) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  if (!target.tls) {
    auto ws = std::make_shared<WebSocket<Plain>>(strand, nullptr, strand);
    Error e = co_await ws->open(ctx, target, readLimit);
    if (e) {
      ws->close();
      co_return e;
    }
    co_return std::shared_ptr<Socket>(ws);
  }
  auto tls = tlsContext(trust);
  if (!tls) co_return tls.error();
  // The strand is passed twice: once for posting work and once as the stream's executor. The
  // context also goes in twice, as the shared pointer the socket holds and as the reference the
  // stream is built on.
  auto ws = std::make_shared<WebSocket<Secure>>(strand, *tls, strand, **tls);
  Error e = co_await ws->open(ctx, target, readLimit);
  if (e) {
    ws->close();
    co_return e;
  }
  co_return std::shared_ptr<Socket>(ws);
}

}  // namespace control
