#include "engine/splice.h"

#include <boost/asio/write.hpp>
#include <cstdint>

namespace engine {

namespace {

using namespace asio::experimental::awaitable_operators;

// One direction: `from` to `to` until `from` ends or `to` refuses a write.
asio::awaitable<void> copy(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
  // Not value-initialised: every byte written is one that was read.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kSpliceBuffer]);
  for (;;) {
    auto reading =
        from->async_read_some(asio::buffer(buffer.get(), kSpliceBuffer), base::use_nothrow);
    auto [readError, n] = co_await std::move(reading);
    if (n > 0) {
      auto writing = asio::async_write(*to, asio::buffer(buffer.get(), n), base::use_nothrow);
      auto [writeError, written] = co_await std::move(writing);
      if (writeError) break;
    }
    if (readError) break;
  }
  to->shutdownSend();
}

}  // namespace

asio::awaitable<void> splice(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b) {
  auto there = copy(a, b);
  auto back = copy(b, a);
  auto both = std::move(there) && std::move(back);
  co_await std::move(both);
  a->close();
  b->close();
}

}  // namespace engine
