// A byte stream through the engine: a TCP connection over the user-space
// stack (netstack mode) or over the operating system (system mode).
//
// Stream is an Asio AsyncReadStream and AsyncWriteStream, so Beast's HTTP
// reads and writes run over it directly. Each operation is handed to the
// wrapped connection with the caller's handler, so its executor and
// cancellation slot apply unchanged. One read and one write may be in flight
// at a time, as with any Asio stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <utility>
#include <variant>

#include "base/asio.h"
#include "netstack/tcp.h"

namespace engine {

class Stream {
 public:
  using executor_type = asio::any_io_executor;

  explicit Stream(netstack::TcpStream stream) : conn_(std::move(stream)) {}
  explicit Stream(asio::ip::tcp::socket socket) : conn_(std::move(socket)) {}

  executor_type get_executor() {
    return std::visit([](auto& c) -> executor_type { return c.get_executor(); }, conn_);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          std::visit([&](auto& c) { c.async_read_some(b, std::move(handler)); }, conn_);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          std::visit([&](auto& c) { c.async_write_some(b, std::move(handler)); }, conn_);
        },
        token, buffers);
  }

  // Half close: ends the sending side after what was written; reading goes on.
  void shutdownSend() {
    if (auto* s = std::get_if<netstack::TcpStream>(&conn_)) return s->shutdownSend();
    boost::system::error_code ignored;
    std::get<asio::ip::tcp::socket>(conn_).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // Closes the connection; waiting operations end with operation_aborted.
  // Idempotent.
  void close() {
    if (auto* s = std::get_if<netstack::TcpStream>(&conn_)) return s->close();
    boost::system::error_code ignored;
    std::get<asio::ip::tcp::socket>(conn_).close(ignored);
  }

 private:
  std::variant<netstack::TcpStream, asio::ip::tcp::socket> conn_;
};

}  // namespace engine
