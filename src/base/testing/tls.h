// Test-only: a self-signed certificate for a loopback address and a TLS
// WebSocket server on it that answers by a script, for tests of wss clients.
//
// The server runs its own io_context on its own thread; each connection is
// served by one coroutine there. Dropping the server stops it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/websocket.h"

namespace basetest {

struct Pem {
  std::string cert, key;
};

// A self-signed CA certificate whose only subject name is the IP address `ip`.
Pem selfSigned(const std::string& ip);

class TlsServer {
 public:
  // What the server sends: on a new connection (`got` empty) and after each
  // message it reads.
  using Script =
      std::function<std::vector<base::WsMessage>(const std::optional<base::WsMessage>& got)>;

  // Listens on 127.0.0.2 (a loopback address that is not one of the names
  // reached without TLS) with `pem` as its certificate.
  TlsServer(const Pem& pem, Script script);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string address() const;  // "127.0.0.2:port"

 private:
  asio::awaitable<void> accept();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  Script script_;
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace basetest
