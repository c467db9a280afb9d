#include "session/testing/http_server.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <optional>

namespace httptest {

namespace beast = boost::beast;
using boost::asio::ip::tcp;

std::string response(const std::string& body, const std::string& extra) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

std::string chunkedOf(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 100000) {
    const std::string part = body.substr(at, 100000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

namespace {

// How much an endless answer sends at most before the server closes: a few
// MiB past any limit of the client, so that one without a limit fails
// differently, and the test's own sending stays bounded.
constexpr std::size_t kEndlessBytes = 4 << 20;

// An answer that never ends: `start`, then `filler` again and again.
struct Endless {
  std::string start;
  std::string filler;
};

std::optional<Endless> endlessOf(Act act) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  static const std::string kField = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  switch (act) {
    case Act::EndlessHeaders:
      return Endless{"HTTP/1.1 200 OK\r\n", kField};
    case Act::EndlessChunkExtension:
      return Endless{chunked + "5;x=", std::string(1024, 'e')};
    case Act::EndlessTrailer:
      return Endless{chunked + "5\r\nhello\r\n0\r\n", kField};
    default:
      return std::nullopt;
  }
}

// Sends `e` until kEndlessBytes went out or the client stopped taking them.
asio::awaitable<void> sendEndless(std::shared_ptr<tcp::socket> sock, Endless e) {
  auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(e.start), base::use_nothrow);
  for (std::size_t sent = n; !ec && sent < kEndlessBytes;) {
    auto [lec, ln] = co_await asio::async_write(*sock, asio::buffer(e.filler), base::use_nothrow);
    ec = lec;
    sent += ln;
  }
}

}  // namespace

struct Server::Shared {
  explicit Shared(asio::any_io_executor ex)
      : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::acceptor acceptor;
  std::mutex mu;  // guards act, response, last and held
  Act act = Act::Answer;
  std::string response;
  http::request<http::string_body> last;
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::atomic<int> accepted{0};
  std::atomic<int> closedByClient{0};
};

Server::Server(asio::any_io_executor ex) : s_(std::make_shared<Shared>(ex)) {
  asio::co_spawn(ex, accept(s_), asio::detached);
}

Server::~Server() {
  boost::system::error_code ignored;
  s_->acceptor.close(ignored);
}

std::uint16_t Server::port() const { return s_->acceptor.local_endpoint().port(); }

void Server::set(Act act, std::string response) {
  std::lock_guard lock(s_->mu);
  s_->act = act;
  s_->response = std::move(response);
}

int Server::accepted() const { return s_->accepted; }
int Server::closedByClient() const { return s_->closedByClient; }

http::request<http::string_body> Server::lastRequest() {
  std::lock_guard lock(s_->mu);
  return s_->last;
}

asio::awaitable<void> Server::accept(SharedPtr s) {
  for (;;) {
    auto [ec, sock] = co_await s->acceptor.async_accept(base::use_nothrow);
    if (ec) co_return;
    ++s->accepted;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve(s, std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
  }
}

asio::awaitable<void> Server::serve(SharedPtr s, std::shared_ptr<tcp::socket> sock) {
  beast::flat_buffer buffer;
  for (;;) {
    Act act;
    {
      std::lock_guard lock(s->mu);
      act = s->act;
    }
    if (act == Act::NeverRead) {
      std::lock_guard lock(s->mu);
      s->held.push_back(sock);  // open, unread, until the server goes
      co_return;
    }
    http::request_parser<http::string_body> p;
    p.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(*sock, buffer, p, base::use_nothrow);
    if (ec) {
      if (ec == http::error::end_of_stream) ++s->closedByClient;
      co_return;
    }
    // What to do is read after the request came, so a test may change it
    // between two requests on one connection.
    std::string response;
    {
      std::lock_guard lock(s->mu);
      s->last = p.get();
      act = s->act;
      response = s->response;
    }
    if (act == Act::Silent) continue;
    if (act == Act::Echo) response = chunkedOf(p.get().body());
    if (const auto endless = endlessOf(act)) {
      auto sending = sendEndless(sock, *endless);
      co_await std::move(sending);
      co_return;
    }
    auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(response), base::use_nothrow);
    if (wec || act == Act::AnswerAndClose) co_return;
    if (act == Act::AnswerAndHalfClose) {
      boost::system::error_code ignored;
      sock->shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
}

}  // namespace httptest
