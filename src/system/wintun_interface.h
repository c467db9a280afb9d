// The system interface over a Wintun adapter: made, addressed and brought up
// in three traced steps, and removed again, with every adapter creation and
// removal of the process passing through one adapter queue.
//
//   "create"  trace step tun.CreateTUN: the creation waits in the queue and
//             runs on a task of its own; the step waits at most the queue's
//             create limit. A creation whose wait ended (limit, cancel)
//             is abandoned: a device it produces later is closed by the
//             creation task itself, one produced just as the wait failed
//             is closed through the queue; so no adapter outlives a failed
//             step.
//   "address" trace step CreateUnicastIpAddressEntry.
//   "up"      trace steps GetIpInterfaceEntry and SetIpInterfaceEntry (the
//             row written back with the network-layer MTU).
//
// The device handed out is a QueuedTun: closing it waits in the adapter
// queue (traced "close"/"tun.Close", under the remove limit), always
// reports success, and a close that overruns its limit still completes in
// its turn, before any later creation.
//
// Threads and locking: open() blocks (for up to the create limit, waiting
// in the queue) and must run on a thread that may block, never on one of
// the runtime's executor threads. `mu_` is held for the whole of each step,
// so close() waits for a running step, then for the device's close (up to
// the remove limit); close() blocks likewise. No step waits for anything
// that needs `mu_`, and no coroutine runs under it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "system/driver.h"
#include "system/interface.h"

namespace sys {

// The adapter's device as the engine sees it: reading and writing go
// straight to the adapter; close() goes through the adapter queue, once.
class QueuedTun : public wg::Tun {
 public:
  QueuedTun(std::shared_ptr<AdapterTun> tun, std::shared_ptr<AdapterQueue> queue);

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override;
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override;
  int mtu() const override { return tun_->mtu(); }
  // Blocks until the adapter is closed or the remove limit has passed.
  void close() override;
  void onFailure(std::function<void(base::Error)> handler) override;

  std::uint64_t luid() const { return tun_->luid(); }

 private:
  const std::shared_ptr<AdapterTun> tun_;
  const std::shared_ptr<AdapterQueue> queue_;
  std::atomic<bool> closed_{false};
};

class WintunInterface : public Interface {
 public:
  WintunInterface(std::shared_ptr<Driver> driver, std::shared_ptr<IpHelper> ipHelper,
                  std::shared_ptr<AdapterQueue> queue);

  base::Error open(const base::Context& ctx, boost::asio::ip::address_v4 address, int mtu,
                   std::optional<boost::asio::ip::network_v4> network) override;
  std::shared_ptr<wg::Tun> tun() override;
  std::string name() const override;
  void close() override;

 private:
  // guardedStep over mu_ and closed_.
  base::Error step(const base::Context& ctx, const char* step,
                   const std::function<base::Error()>& proc);
  base::Error create(const base::Context& ctx, int mtu);
  base::Error addAddress(const base::Context& ctx, boost::asio::ip::address_v4 address,
                         int prefixLength);
  base::Error up(const base::Context& ctx, int mtu);

  const std::shared_ptr<Driver> driver_;
  const std::shared_ptr<IpHelper> ipHelper_;
  const std::shared_ptr<AdapterQueue> queue_;

  mutable std::mutex mu_;
  std::shared_ptr<QueuedTun> dev_;  // guarded by mu_
  std::string name_;                // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

}  // namespace sys
