// The packet filter of system mode: a tunnel device wrapping the system
// interface's, which is the one the WireGuard device sees.
//
//   write (packets from peers):  parse -> allow under the current rules ->
//                                the wrapped device, or dropped
//   read (packets the host sends): the wrapped device -> outgoing UDP noted
//                                in the flow table -> the WireGuard device
//
// Batches pass the same way, packet by packet: a batch written is filtered
// before the wrapped device joins what is left of it, and a batch read is
// looked at after the wrapped device split what the system handed it, so
// the filter sees every single packet, as the host sends and receives them.
//
// By default only ICMP, TCP segments with ACK (every segment after a
// connection's opening one), any TCP segment to a listed port, later fragments
// and replies to the host's own UDP pass; with `incoming` every IPv4 packet
// does. Outgoing packets are never held back, and a dropped packet counts as
// written: the WireGuard device must not take it for a failing device.
//
// Concurrency: the device reads in one task and may write from several. The
// rules are an immutable object behind a shared pointer that set() replaces
// whole and write() copies once, both through std::atomic_store/atomic_load;
// a write under way finishes under the rules it loaded. (libstdc++ 12's
// std::atomic<std::shared_ptr> releases its lock bit relaxed after a load,
// which leaves the pointer read racing the next store; the free functions
// take a pooled lock for the copy alone.) The flow table has its own lock.
// mtu, close and onFailure go straight through.
#pragma once

#include <bitset>
#include <functional>
#include <memory>
#include <span>

#include "base/clocks.h"
#include "engine/filter_packet.h"
#include "engine/flow_table.h"
#include "wg/tun.h"

namespace engine {

// The compiled filter settings, replaced whole on every change.
struct FilterRules {
  bool incoming = false;
  std::bitset<65536> tcp;  // TCP destination ports open to the subnet

  // Whether an incoming packet is accepted; first match wins.
  bool allow(const FlowTable& flows, FlowTable::Time now, const ParsedPacket& p) const;
};

class FilterTun final : public wg::Tun {
 public:
  // Starts with the initial rules: incoming off, no ports. Flows age by the
  // monotonic clock of `clocks` (the steady clock unless a test steps its own).
  static std::shared_ptr<FilterTun> create(std::shared_ptr<wg::Tun> inner,
                                           base::Clocks clocks = {});

  // Replaces the rules atomically.
  void set(bool incoming, std::span<const std::uint16_t> tcp);

  // wg::Tun
  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override;
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override;
  boost::asio::awaitable<base::Result<std::size_t>> readBatch(
      std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes) override;
  boost::asio::awaitable<base::Error> writeBatch(
      std::span<const std::span<const std::uint8_t>> packets) override;
  int mtu() const override { return inner_->mtu(); }
  void close() override { inner_->close(); }
  void onFailure(std::function<void(base::Error)> handler) override {
    inner_->onFailure(std::move(handler));
  }

  // The flow table, for inspection.
  const FlowTable& flows() const { return flows_; }

 private:
  FilterTun(std::shared_ptr<wg::Tun> inner, base::Clocks clocks);
  void noteOutgoing(std::span<const std::uint8_t> packet);

  std::shared_ptr<wg::Tun> inner_;
  const base::Clocks clocks_;
  std::shared_ptr<const FilterRules> rules_;  // only through atomic_load/atomic_store
  FlowTable flows_;
};

}  // namespace engine
