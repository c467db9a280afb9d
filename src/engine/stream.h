// A byte stream through the engine: a TCP connection over the user-space
// stack (netstack mode, and the peer side of the TCP module) or over the
// operating system (system mode, and the local side of the TCP module).
//
// Stream is an Asio AsyncReadStream and AsyncWriteStream, so Beast's HTTP
// reads and writes and the TCP module's splice run over it directly. Each
// operation is handed to the wrapped connection with the caller's handler,
// so its executor and cancellation slot apply unchanged. One read and one
// write may be in flight at a time, as with any Asio stream.
//
// Threading: get_executor() is the stream's strand. Its operations, half
// close and close run there; closeOnStrand() closes from any other thread,
// so a close never races an operation in progress, which then ends with an
// error.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "base/asio.h"
#include "netstack/tcp.h"

namespace engine {

class Stream {
 public:
  using executor_type = asio::any_io_executor;

  // The stream's own executor is the strand.
  explicit Stream(netstack::TcpStream stream)
      : strand_(stream.get_executor()), conn_(std::move(stream)) {}
  // `strand` is where every operation on `stream` runs.
  Stream(netstack::TcpStream stream, executor_type strand)
      : strand_(std::move(strand)), conn_(std::move(stream)) {}
  // The socket's own executor is the strand.
  explicit Stream(asio::ip::tcp::socket socket)
      : strand_(socket.get_executor()), conn_(std::move(socket)) {}

  executor_type get_executor() const { return strand_; }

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
  executor_type strand_;
  std::variant<netstack::TcpStream, asio::ip::tcp::socket> conn_;
};

// Closes `stream` on its strand (at once when called there), from any thread.
inline void closeOnStrand(std::shared_ptr<Stream> stream) {
  auto strand = stream->get_executor();
  asio::dispatch(strand, [stream = std::move(stream)] { stream->close(); });
}

}  // namespace engine
