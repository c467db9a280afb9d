#include "netstack/packet_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lwip/pbuf.h"

namespace netstack::detail {

bool PacketQueue::push(const struct pbuf* p) {
  Buffer buffer;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queuedLocked() >= bound_) return false;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (buffer.capacity() < std::max<std::size_t>(mtu_, p->tot_len)) {
    buffer.reserve(std::max<std::size_t>(mtu_, p->tot_len));
  }
  buffer.resize(p->tot_len);
  // A packet in one pbuf (as lwIP emits with LWIP_NETIF_TX_SINGLE_PBUF) is
  // one copy; a chain is walked.
  if (p->len == p->tot_len) {
    std::memcpy(buffer.data(), p->payload, p->len);
  } else {
    pbuf_copy_partial(p, buffer.data(), p->tot_len, 0);
  }
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ready_.push_back(std::move(buffer));
  return true;
}

void PacketQueue::wake() {
  std::optional<base::Event> wake;
  {
    std::lock_guard lock(mu_);
    if (queuedLocked() > 0) wake = std::exchange(waiter_, std::nullopt);
  }
  if (wake) wake->raise();
}

asio::awaitable<std::optional<std::size_t>> PacketQueue::pop(std::span<std::uint8_t> into) {
  std::optional<Buffer> packet;
  for (;;) {
    std::optional<base::Event> wake;
    {
      std::lock_guard lock(mu_);
      packet = takeLocked();
      if (packet) break;
      if (closed_) co_return std::nullopt;
      if (!waiter_) waiter_.emplace();
      wake = *waiter_;
    }
    auto wait = wake->wait();
    if (!co_await std::move(wait)) co_return std::nullopt;
  }
  co_return deliver(std::move(*packet), into);
}

std::optional<std::size_t> PacketQueue::tryPop(std::span<std::uint8_t> into) {
  std::optional<Buffer> packet;
  {
    std::lock_guard lock(mu_);
    packet = takeLocked();
  }
  if (!packet) return std::nullopt;
  return deliver(std::move(*packet), into);
}

void PacketQueue::close() {
  std::optional<base::Event> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = std::exchange(waiter_, std::nullopt);
  }
  if (wake) wake->raise();
}

std::optional<PacketQueue::Buffer> PacketQueue::takeLocked() {
  if (takeAt_ == taking_.size()) {
    taking_.clear();
    takeAt_ = 0;
    std::swap(taking_, ready_);
  }
  if (takeAt_ == taking_.size()) return std::nullopt;
  return std::move(taking_[takeAt_++]);
}

std::size_t PacketQueue::deliver(Buffer packet, std::span<std::uint8_t> into) {
  std::size_t n = std::min(packet.size(), into.size());
  std::memcpy(into.data(), packet.data(), n);
  // A buffer beyond the stock is freed with the parameter, after the lock.
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(packet));
  return n;
}

}  // namespace netstack::detail
