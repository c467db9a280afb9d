// The connections the TCP module forwards between, and the splice that copies
// bytes both ways between two of them.
//
//   a --read--> buffer a->b --write--> b
//   a <--write-- buffer b->a <--read--- b
//
// Each direction has one buffer of kSpliceBuffer bytes, made once per splice.
// A direction ends when its source reports end of stream or an error (or a
// write fails); it then closes the write side of its destination, so a half
// close passes through and the other direction keeps flowing. When both
// directions have ended, both connections are closed.
//
// Threading: every operation on a connection runs on its strand, and the two
// connections of one splice share one strand (the splice runs on it). close()
// may be called from any thread: it runs on the strand, so it never races an
// operation in progress, which then ends with an error.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <variant>

#include "base/asio.h"
#include "netstack/tcp.h"

namespace engine {

// Bytes per direction of a splice.
inline constexpr std::size_t kSpliceBuffer = 64 * 1024;

// One TCP connection: on the user-space stack, or the operating system's.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Io = std::variant<netstack::TcpStream, boost::asio::ip::tcp::socket>;

  // `strand` is where every operation on `stream` runs.
  Conn(netstack::TcpStream stream, asio::any_io_executor strand);
  // The socket's own executor is its strand.
  explicit Conn(boost::asio::ip::tcp::socket socket);

  const asio::any_io_executor& strand() const { return strand_; }
  // Only on the strand.
  Io& io() { return io_; }

  // Closes the connection on its strand (at once when called there). Idempotent.
  void close();

 private:
  void closeHere();

  asio::any_io_executor strand_;
  Io io_;
};

// Copies both ways until both directions have ended, then closes both
// connections. Runs on the strand that `a` and `b` share.
asio::awaitable<void> splice(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b);

}  // namespace engine
