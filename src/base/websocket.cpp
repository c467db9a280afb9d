#include "base/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/url.h"

namespace base {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

using Strand = asio::strand<asio::any_io_executor>;
using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<ssl::stream<beast::tcp_stream>>;

constexpr auto kCloseLimit = std::chrono::seconds(5);

Error failed(std::string_view what, const boost::system::error_code& ec) {
  return Error::wrap(std::string(what) + ": ", Error::fromCode(ec));
}

// Tasks on a socket's strand waiting for a condition, on one timer that
// never expires: wakeOne() cancels the oldest wait, wakeAll() every wait.
// The runtime frees a task waiting on a timer (and what the task holds) when
// it ends under it; a task waiting on a signal that the socket owns would
// keep the socket, and its connection, alive for good. Strand only.
class StrandWaits {
 public:
  explicit StrandWaits(const Strand& strand)
      : timer_(strand, asio::steady_timer::time_point::max()) {}

  template <class Ready>
  asio::awaitable<void> until(Ready ready) {
    while (!ready()) {
      auto wait = timer_.async_wait(use_nothrow);
      co_await std::move(wait);
    }
  }
  void wakeOne() { timer_.cancel_one(); }
  void wakeAll() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The public members run on the caller's executor and hand the work to a
// member coroutine on the strand ("...OnStrand"); everything named `...OnStrand`
// and every member below `ws_` is touched on the strand only.
template <class Stream>
class Socket final : public WebSocket, public std::enable_shared_from_this<Socket<Stream>> {
 public:
  template <class... Args>
  Socket(Strand strand, std::shared_ptr<ssl::context> tls, Args&&... args)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  asio::awaitable<Error> open(Context ctx, WebSocketURL url, std::size_t readLimit) {
    auto self = this->shared_from_this();
    auto op = guarded(ctx, openOnStrand(std::move(url), readLimit));
    co_return co_await std::move(op);
  }

  asio::awaitable<Result<WsMessage>> read(Context ctx) override {
    auto self = this->shared_from_this();
    auto op = guarded(ctx, readOnStrand());
    co_return co_await std::move(op);
  }

  asio::awaitable<Error> write(Context ctx, bool text, std::string data) override {
    auto self = this->shared_from_this();
    auto op = guarded(ctx, writeOnStrand(text, std::move(data)));
    co_return co_await std::move(op);
  }

  asio::awaitable<Error> ping(Context ctx) override {
    auto self = this->shared_from_this();
    auto op = guarded(ctx, pingOnStrand());
    co_return co_await std::move(op);
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->closeOnStrand(); });
  }

  asio::awaitable<void> closeNormal() override {
    auto self = this->shared_from_this();
    auto op = asio::co_spawn(strand_, closeNormalOnStrand(), asio::use_awaitable);
    co_await std::move(op);
  }

  const Event& closed() const override { return closed_; }

 private:
  // Runs `op` on the strand; an ending context closes the socket, which ends
  // whatever the operation waits for. The caller keeps the socket alive.
  template <class R>
  asio::awaitable<R> guarded(Context ctx, asio::awaitable<R> op) {
    auto reg = ctx.onEnd([this] { close(); });
    auto onStrand = asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    R r = co_await std::move(onStrand);
    if (ctx.ended()) co_return ctx.err();
    co_return r;
  }

  asio::awaitable<Error> openOnStrand(WebSocketURL url, std::size_t readLimit) {
    tcp::resolver resolver(strand_);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_nothrow);
    if (rec) co_return failed("resolve", rec);
    auto& lowest = beast::get_lowest_layer(ws_);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, use_nothrow);
    if (cec) co_return failed("dial", cec);
    if constexpr (std::is_same_v<Stream, Secure>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        co_return Error("tls: cannot set the server name");
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_nothrow);
      if (hec) co_return failed("tls", hec);
    }
    ws_.read_message_max(readLimit);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      ++pongs_;
      pongWaits_.wakeAll();
    });
    auto [wec] = co_await ws_.async_handshake(url.hostHeader, url.target, use_nothrow);
    if (wec) co_return failed("handshake", wec);
    co_return Error();
  }

  asio::awaitable<Result<WsMessage>> readOnStrand() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_nothrow);
    if (ec) {
      closeOnStrand();
      co_return failed("read", ec);
    }
    co_return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Error> writeOnStrand(bool text, std::string data) {
    co_await takeTurn();
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_nothrow);
    passTurn();
    if (ec) co_return failed("write", ec);
    co_return Error();
  }

  // The ping, then a pong, which the read in progress counts.
  asio::awaitable<Error> pingOnStrand() {
    co_await takeTurn();
    const std::uint64_t seen = pongs_;
    auto [ec] = co_await ws_.async_ping({}, use_nothrow);
    passTurn();
    if (ec) co_return failed("ping", ec);
    auto pong = pongWaits_.until([this, seen] { return pongs_ != seen || closed_.raised(); });
    co_await std::move(pong);
    if (pongs_ == seen) co_return Error("no pong");
    co_return Error();
  }

  asio::awaitable<void> closeNormalOnStrand() {
    if (!closed_.raised()) {
      co_await takeTurn();
      beast::get_lowest_layer(ws_).expires_after(kCloseLimit);
      co_await ws_.async_close(websocket::close_code::normal, use_nothrow);
      passTurn();
    }
    closeOnStrand();
  }

  // One write, ping or close frame at a time.
  asio::awaitable<void> takeTurn() {
    if (writing_) {
      auto turn = turnWaits_.until([this] { return !writing_; });
      co_await std::move(turn);
    }
    writing_ = true;
  }
  void passTurn() {
    writing_ = false;
    turnWaits_.wakeOne();  // a writer that finds the turn taken again waits again
  }

  void closeOnStrand() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    closed_.raise();
    pongWaits_.wakeAll();  // no pong comes after this
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Stream ws_;
  bool writing_ = false;
  StrandWaits turnWaits_{strand_};  // writers waiting for the current one to pass its turn
  std::uint64_t pongs_ = 0;
  StrandWaits pongWaits_{strand_};  // pings waiting for a pong
  Event closed_;                    // thread-safe, read from anywhere
};

Result<std::shared_ptr<ssl::context>> tlsContext(const Trust& trust) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec && trust.system) tls->set_default_verify_paths(ec);
  if (!ec && !trust.extraPEM.empty()) {
    tls->add_certificate_authority(asio::buffer(trust.extraPEM), ec);
  }
  if (ec) return failed("tls", ec);
  return tls;
}

// Opens `ws`; a failed open closes it.
template <class S>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> opened(std::shared_ptr<S> ws, Context ctx,
                                                           WebSocketURL url,
                                                           std::size_t readLimit) {
  auto op = ws->open(ctx, std::move(url), readLimit);
  const Error e = co_await std::move(op);
  if (e) {
    ws->close();
    co_return e;
  }
  co_return std::shared_ptr<WebSocket>(std::move(ws));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> dialWebSocket(Context ctx, std::string url,
                                                                  std::size_t readLimit,
                                                                  Trust trust) {
  auto parsed = parseWebSocketURL(url);
  if (!parsed) co_return parsed.error();
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  if (!parsed->tls) {
    auto ws = std::make_shared<Socket<Plain>>(strand, nullptr, strand);
    auto op = opened(std::move(ws), ctx, std::move(*parsed), readLimit);
    co_return co_await std::move(op);
  }
  auto tls = tlsContext(trust);
  if (!tls) co_return tls.error();
  auto ws = std::make_shared<Socket<Secure>>(strand, *tls, strand, **tls);
  auto op = opened(std::move(ws), ctx, std::move(*parsed), readLimit);
  co_return co_await std::move(op);
}

}  // namespace base
