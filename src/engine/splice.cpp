#include "engine/splice.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

namespace engine {

namespace {

using boost::asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 14 deduces no aggregate's template arguments by itself.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void halfClose(netstack::TcpStream& s) { s.shutdownSend(); }
void halfClose(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// One direction: `from` to `to` until `from` ends or `to` refuses a write.
template <class From, class To>
asio::awaitable<void> copy(From& from, To& to) {
  // Not value-initialised: every byte written is one that was read.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kSpliceBuffer]);
  for (;;) {
    auto reading =
        from.async_read_some(asio::buffer(buffer.get(), kSpliceBuffer), base::use_nothrow);
    auto [readError, n] = co_await std::move(reading);
    if (n > 0) {
      auto writing = asio::async_write(to, asio::buffer(buffer.get(), n), base::use_nothrow);
      auto [writeError, written] = co_await std::move(writing);
      if (writeError) break;
    }
    if (readError) break;
  }
  halfClose(to);
}

}  // namespace

Conn::Conn(netstack::TcpStream stream, asio::any_io_executor strand)
    : strand_(std::move(strand)), io_(std::move(stream)) {}

Conn::Conn(tcp::socket socket) : strand_(socket.get_executor()), io_(std::move(socket)) {}

void Conn::close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeHere(); });
}

void Conn::closeHere() {
  std::visit(Overloaded{[](netstack::TcpStream& s) { s.close(); },
                        [](tcp::socket& s) {
                          boost::system::error_code ignored;
                          s.close(ignored);
                        }},
             io_);
}

asio::awaitable<void> splice(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  auto both = std::visit(
      [](auto& x, auto& y) {
        auto there = copy(x, y);
        auto back = copy(y, x);
        return std::move(there) && std::move(back);
      },
      a->io(), b->io());
  co_await std::move(both);
  a->close();
  b->close();
}

}  // namespace engine
