// The system interface on Linux: a TUN device that carries the node's
// address, so every program of the computer reaches the subnet through it.
//
// open() runs three steps in order and stops at the first failure: "create"
// makes the TUN device, "address" gives it the node's IPv4 address with the
// subnet's on-link prefix, "up" sets the MTU and brings the link up (both
// over rtnetlink, each change acknowledged by the kernel). A failed step is a
// sys::StepError ("address: File exists"), and the interface closes itself
// (removing the device made so far) before open() returns.
//
// The process's first device says in a diagnostic line which of the
// kernel's offloads it got ("net: tun: virtio-net header on, ...").
//
// The device exists as long as its descriptor is open: close() closes the
// TUN device, which removes it from the system with its address and routes.
//
// Locking: `mu_` guards the device and the closed flag and is held for the
// whole of each step, so close() waits for a running step; after close()
// every step fails with "context canceled". The TUN device guards its own
// reads and writes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "system/interface.h"
#include "wg/tun_linux.h"

namespace sys {

class LinuxInterface final : public Interface {
 public:
  // The device name of every node; one node per network namespace.
  static constexpr const char* kName = "orna0";

  // `name`: at most 15 characters.
  explicit LinuxInterface(boost::asio::any_io_executor ex, std::string name = kName);

  base::Error open(const base::Context& ctx, boost::asio::ip::address_v4 address, int mtu,
                   std::optional<boost::asio::ip::network_v4> network) override;
  std::shared_ptr<wg::Tun> tun() override;
  std::string name() const override;
  void close() override;

 private:
  // guardedStep over mu_ and closed_.
  base::Error step(const base::Context& ctx, const char* step,
                   const std::function<base::Error()>& body);

  const boost::asio::any_io_executor ex_;
  const std::string wanted_;

  mutable std::mutex mu_;
  std::shared_ptr<wg::LinuxTun> tun_;  // none before "create"
  bool closed_ = false;
};

}  // namespace sys
