// Test-only: a small HTTP/1.1 server on 127.0.0.1 that answers, echoes, or
// misbehaves on purpose, for the tests of the HTTP clients and commands.
//
// Every connection is served by a coroutine on the given executor; they share
// the server's state, so a connection still being served after a test let go
// of the server touches nothing freed. What to do is read when each request
// has arrived, so a test may change it between two requests on one
// connection. The state's mutex guards the act, the response, the last
// request and the held sockets.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"

namespace httptest {

namespace http = boost::beast::http;

// What the server does with each request on a connection.
enum class Act {
  Answer,                 // reads the request, writes `response`, keeps the connection
  AnswerAndClose,         // the same, then closes without saying so
  AnswerAndHalfClose,     // the same, then ends its sending side, still reading
  Echo,                   // answers 200 with the request body, chunked
  Silent,                 // reads the request and never answers
  EndlessHeaders,         // answers with header lines without end
  EndlessChunkExtension,  // answers chunked, the first chunk's size line without end
  EndlessTrailer,         // answers chunked, the trailer without end
  NeverRead,              // reads nothing at all
};

// A 200 response with `body` and a Content-Length; `extra` holds header lines.
std::string response(const std::string& body, const std::string& extra = "");
// A 200 response with `body` in chunks of at most 100000 bytes.
std::string chunkedOf(const std::string& body);

class Server {
 public:
  explicit Server(asio::any_io_executor ex);
  ~Server();

  std::uint16_t port() const;
  void set(Act act, std::string response = {});
  int accepted() const;
  // Connections the client ended between two requests.
  int closedByClient() const;
  http::request<http::string_body> lastRequest();

 private:
  struct Shared;
  using SharedPtr = std::shared_ptr<Shared>;
  static asio::awaitable<void> accept(SharedPtr s);
  static asio::awaitable<void> serve(SharedPtr s,
                                     std::shared_ptr<boost::asio::ip::tcp::socket> sock);

  SharedPtr s_;
};

}  // namespace httptest
