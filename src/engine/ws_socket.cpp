#include "engine/ws_socket.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace engine {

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
class socketOn final : public wsSocket, public std::enable_shared_from_this<socketOn<Stream>> {
 public:
  template <class... Args>
  socketOn(Strand strand, std::shared_ptr<ssl::context> tls, Args&&... args)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  asio::awaitable<Error> open(const Context& ctx, const wsTarget& t, std::size_t readLimit) {
    auto self = this->shared_from_this();
    auto reg = ctx.onEnd([this] { close(); });
    auto op = openOnStrand(t, readLimit);
    Error e = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    if (ctx.ended()) co_return ctx.err();
    co_return e;
  }

  // (The operations are member coroutines kept in a variable before they
  // are awaited: no lambda or other temporary lives inside a co_await.)
  asio::awaitable<Result<wsMessage>> read() override {
    auto self = this->shared_from_this();
    auto op = readOnStrand();
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<Error> write(const Context& ctx, bool text, std::string data) override {
    auto self = this->shared_from_this();
    auto op = writeOnStrand(text, std::move(data));
    co_return co_await guarded(ctx, std::move(op));
  }

  asio::awaitable<Error> ping(const Context& ctx) override {
    auto self = this->shared_from_this();
    base::Event pong;
    auto op = pingOnStrand(pong);
    Error err = co_await guarded(ctx, std::move(op));
    if (err) co_return err;
    auto ponged = co_await ctx.run(pong.wait());
    if (!ponged || ctx.ended()) {
      close();
      co_return ctx.err() ? ctx.err() : Error("no pong");
    }
    co_return Error();
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->closeOnStrand(); });
  }

  asio::awaitable<void> closeNormal() override {
    auto self = this->shared_from_this();
    auto op = closeNormalOnStrand();
    co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  const base::Event& closed() const override { return closed_; }

 private:
  // Runs `op` on the strand; an ending context closes the socket, which
  // ends whatever the operation waits for.
  asio::awaitable<Error> guarded(const Context& ctx, asio::awaitable<Error> op) {
    auto reg = ctx.onEnd([this] { close(); });
    Error e = co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    if (ctx.ended()) co_return ctx.err();
    co_return e;
  }

  asio::awaitable<Result<wsMessage>> readOnStrand() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_nothrow);
    if (ec) {
      closeOnStrand();
      co_return failed("read", ec);
    }
    co_return wsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<void> closeNormalOnStrand() {
    if (!closed_.raised()) {
      co_await takeTurn();
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
      co_await ws_.async_close(websocket::close_code::normal, use_nothrow);
      passTurn();
    }
    closeOnStrand();
  }

  asio::awaitable<Error> writeOnStrand(bool text, std::string data) {
    auto self = this->shared_from_this();
    co_await takeTurn();
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_nothrow);
    passTurn();
    if (ec) co_return failed("write", ec);
    co_return Error();
  }

  asio::awaitable<Error> pingOnStrand(base::Event pong) {
    auto self = this->shared_from_this();
    co_await takeTurn();
    pong_ = pong;
    auto [ec] = co_await ws_.async_ping({}, use_nothrow);
    passTurn();
    if (ec) co_return failed("ping", ec);
    co_return Error();
  }

  // One write or ping at a time (strand only).
  asio::awaitable<void> takeTurn() {
    while (writing_) co_await turn_.wait();
    writing_ = true;
  }
  void passTurn() {
    writing_ = false;
    std::exchange(turn_, base::Event()).raise();
  }

  void closeOnStrand() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    closed_.raise();
  }

  asio::awaitable<Error> openOnStrand(const wsTarget& t, std::size_t readLimit) {
    tcp::resolver resolver(strand_);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_nothrow);
    if (rec) co_return failed("resolve", rec);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, use_nothrow);
    if (cec) co_return failed("dial", cec);
    if constexpr (std::is_same_v<Stream, Secure>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
        co_return Error("tls: cannot set the server name");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_nothrow);
      if (hec) co_return failed("tls", hec);
    }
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
  bool writing_ = false;  // strand only
  base::Event turn_;      // raised when the current write ends; strand only
  base::Event pong_;      // the pong the latest ping waits for; strand only
  base::Event closed_;
};

Result<std::shared_ptr<ssl::context>> tlsContext() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) tls->set_default_verify_paths(ec);
  if (ec) return failed("tls", ec);
  return tls;
}

template <class S>
asio::awaitable<Result<std::shared_ptr<wsSocket>>> opened(std::shared_ptr<S> ws, const Context& ctx,
                                                          const wsTarget& t, std::size_t limit) {
  if (Error e = co_await ws->open(ctx, t, limit)) {
    ws->close();
    co_return e;
  }
  co_return std::shared_ptr<wsSocket>(ws);
}

}  // namespace

Result<wsTarget> parseWsURL(std::string_view url) {
  wsTarget t;
  auto bad = [&] { return Error("invalid relay URL " + std::string(url)); };
  std::string_view rest;
  if (url.substr(0, 5) == "ws://") {
    rest = url.substr(5);
  } else if (url.substr(0, 6) == "wss://") {
    t.tls = true;
    rest = url.substr(6);
  } else {
    return bad();
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  t.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad();
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
  }
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.path = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

asio::awaitable<Result<std::shared_ptr<wsSocket>>> dialWebSocket(const Context& ctx,
                                                                 std::string_view url,
                                                                 std::size_t readLimit) {
  auto target = parseWsURL(url);
  if (!target) co_return target.error();
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  if (!target->tls) {
    co_return co_await opened(std::make_shared<socketOn<Plain>>(strand, nullptr, strand), ctx,
                              *target, readLimit);
  }
  auto tls = tlsContext();
  if (!tls) co_return tls.error();
  co_return co_await opened(std::make_shared<socketOn<Secure>>(strand, *tls, strand, **tls), ctx,
                            *target, readLimit);
}

}  // namespace engine
