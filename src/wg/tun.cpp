#include "wg/tun.h"

namespace wg {

boost::asio::awaitable<base::Result<std::size_t>> Tun::readBatch(
    std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes) {
  if (packets.empty()) co_return std::size_t{0};
  auto first = read(packets[0]);
  auto got = co_await std::move(first);
  if (!got) co_return got.error();
  sizes[0] = std::min(*got, packets[0].size());
  std::size_t count = 1;
  while (count < packets.size()) {
    auto more = tryRead(packets[count]);
    if (!more) break;
    sizes[count] = std::min(*more, packets[count].size());
    ++count;
  }
  co_return count;
}

boost::asio::awaitable<base::Error> Tun::writeBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  for (auto packet : packets) {
    auto op = write(packet);
    base::Error err = co_await std::move(op);
    if (err) co_return err;
  }
  co_return base::Error();
}

}  // namespace wg
