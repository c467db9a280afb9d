// The packets one interface emitted, waiting for the tunnel device to read
// them, in buffers that are used again and again.
//
// lwIP's output (the core's thread) copies each packet out of its pbufs into
// a spare buffer and queues it; the tunnel device's read copies it into the
// caller's span and hands the buffer back to the spares. Under a steady flow
// nothing is allocated per packet: the spares hold as many buffers as the
// queue was recently deep, at most kSpareBuffers, so a burst beyond that is
// freed again once read and an idle interface keeps at most that stock. The
// queue holds at most `bound` packets; more are dropped, as a full transmit
// queue would.
//
// Locking: `mu_` guards the lists and the waiter, and is held only to move
// buffers between them; packets are copied outside it. The reader's wake-up
// signal is made only when a reader finds the queue empty, and raised by
// wake(), never per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/asio.h"
#include "base/event.h"

struct pbuf;

namespace netstack::detail {

class PacketQueue {
 public:
  static constexpr std::size_t kSpareBuffers = 256;

  // Buffers are made with room for `mtu` bytes, so that any packet fits.
  PacketQueue(std::size_t bound, std::size_t mtu) : bound_(bound), mtu_(mtu) {}

  // Core thread: queues a copy of `p`; false when it was dropped (full or
  // closed). A waiting reader is not woken until wake().
  bool push(const struct pbuf* p);
  // Core thread: wakes a waiting reader if packets are queued, so that it
  // finds a whole burst instead of its first packet.
  void wake();

  // Any thread: copies the oldest packet into `into` (cut to its size) and
  // returns the bytes copied; nullopt once closed and empty, or when the
  // wait is cancelled.
  asio::awaitable<std::optional<std::size_t>> pop(std::span<std::uint8_t> into);
  // Any thread: as pop, but never waits: nullopt when nothing is queued.
  std::optional<std::size_t> tryPop(std::span<std::uint8_t> into);

  // No more pushes; queued packets are still handed out. Idempotent.
  void close();

 private:
  using Buffer = std::vector<std::uint8_t>;

  std::size_t queuedLocked() const { return ready_.size() + (taking_.size() - takeAt_); }
  // The oldest queued buffer, if any.
  std::optional<Buffer> takeLocked();
  // Copies `packet` into `into` and returns the buffer to the spares.
  std::size_t deliver(Buffer packet, std::span<std::uint8_t> into);

  const std::size_t bound_;
  const std::size_t mtu_;
  std::mutex mu_;
  // Queued packets, oldest first: taking_[takeAt_...], then ready_. Pushes
  // append to ready_; once taking_ is used up the two swap, so neither list
  // ever allocates again after it has grown to the queue's depth.
  std::vector<Buffer> ready_;
  std::vector<Buffer> taking_;
  std::size_t takeAt_ = 0;
  std::vector<Buffer> spare_;
  std::optional<base::Event> waiter_;
  bool closed_ = false;
};

}  // namespace netstack::detail
