// TCP on the user-space stack: byte streams and listeners.
//
// TcpStream is an Asio AsyncReadStream and AsyncWriteStream, so Beast and
// asio::async_read/async_write run over it directly. A read takes what lwIP
// has received; only then is the TCP window opened again by what was taken,
// so a reader that stops stops its peer. A write hands lwIP as much as its
// send buffer takes (the bytes are copied) and completes with that count.
// Operations honour per-operation cancellation (operation_aborted). Handlers
// run on their own associated executor, by default the stream's.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netstack/endpoint.h"
#include "netstack/pending.h"

namespace netstack {

namespace detail {
class Interface;
class TcpState;
class ListenerState;
}  // namespace detail

class TcpStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoOp = detail::Pending<boost::system::error_code, std::size_t>;

  TcpStream(std::shared_ptr<detail::TcpState> state, executor_type executor);
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  // Closes the connection (as close()).
  ~TcpStream();

  executor_type get_executor() const { return executor_; }
  Endpoint localEndpoint() const;
  Endpoint remoteEndpoint() const;

  // Completes with at least one byte, eof once the peer has closed its
  // sending side and everything before that was read, or the error.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          std::vector<asio::mutable_buffer> list(asio::buffer_sequence_begin(buffers),
                                                 asio::buffer_sequence_end(buffers));
          startRead(std::move(list), IoOp(std::move(handler), executor_, cancelRead()));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& buffers) {
          std::vector<asio::const_buffer> list(asio::buffer_sequence_begin(buffers),
                                               asio::buffer_sequence_end(buffers));
          startWrite(std::move(list), IoOp(std::move(handler), executor_, cancelWrite()));
        },
        token, buffers);
  }

  // Sends FIN after everything written so far; reading goes on.
  void shutdownSend();
  // Orderly close: what was written is still delivered, then FIN. Waiting
  // operations end with operation_aborted. Idempotent.
  void close();
  // Resets the connection at once.
  void abort();
  bool isOpen() const;

 private:
  void startRead(std::vector<asio::mutable_buffer> buffers, IoOp op);
  void startWrite(std::vector<asio::const_buffer> buffers, IoOp op);
  std::function<void()> cancelRead() const;
  std::function<void()> cancelWrite() const;

  std::shared_ptr<detail::TcpState> state_;
  executor_type executor_;
};

// Connections wait for accept() in the order they were made. The stack's
// caps on connections (netstack/limits.h) bound how many may wait: a bound of
// the listener's own would reset connections the caps let in whenever the
// accepting side falls behind a burst.
class TcpListener {
 public:
  explicit TcpListener(std::shared_ptr<detail::ListenerState> state);
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  Endpoint localEndpoint() const;
  // The next connection; its handlers run on the caller's executor. Fails
  // with base::closedError() once the listener or the stack is closed, and with
  // operation_aborted when cancelled.
  asio::awaitable<base::Result<TcpStream>> accept();
  // Stops listening; connections not yet accepted are reset. Idempotent.
  void close();

 private:
  std::shared_ptr<detail::ListenerState> state_;
};

namespace detail {
// The stack's TCP operations (see Stack).
asio::awaitable<base::Result<TcpStream>> dialTcp(std::shared_ptr<Interface> iface,
                                                 base::Context ctx, Endpoint remote);
asio::awaitable<base::Result<TcpListener>> listenTcp(std::shared_ptr<Interface> iface,
                                                     std::uint16_t port);
}  // namespace detail

}  // namespace netstack
