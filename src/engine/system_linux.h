// The system interface on Linux: a TUN device that carries the node's
// address, so every program of the computer reaches the subnet through it.
//
// create() runs three steps in order and stops at the first failure:
// "create" makes the TUN device, "address" gives it the node's IPv4 address
// with the subnet's on-link prefix, "up" sets the MTU and brings the link up
// (both over rtnetlink, each change acknowledged by the kernel). A failed step
// comes back as "<step>: <cause>", and the device made so far is removed
// before create() returns.
//
// The device exists as long as its descriptor is open: close() closes the
// TUN device, which removes it from the system with its address and routes.
//
// Locking: none of its own. close() may come from any thread and any number of
// times: the TUN device's close waits for reads and writes being started and
// closes only once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "engine/engine.h"
#include "wg/tun_linux.h"

namespace engine {

class LinuxSystemInterface : public SystemInterface {
 public:
  struct Options {
    std::string name;                     // the interface name (at most 15 characters)
    boost::asio::ip::address_v4 address;  // the node's address in the subnet
    Network network;                      // the on-link prefix; none: the address alone
    int mtu = 0;                          // 0: Engine::kDefaultMtu
  };

  // Each step first checks `ctx`: one that has ended fails the step with its
  // error ("create: context canceled").
  static base::Result<std::shared_ptr<LinuxSystemInterface>> create(const base::Context& ctx,
                                                                    boost::asio::any_io_executor ex,
                                                                    const Options& options);

  std::string name() const override { return tun_->name(); }
  std::shared_ptr<wg::Tun> tun() override { return tun_; }
  // Removes the device. Later calls do nothing.
  void close() override { tun_->close(); }

 private:
  explicit LinuxSystemInterface(std::shared_ptr<wg::LinuxTun> tun) : tun_(std::move(tun)) {}

  const std::shared_ptr<wg::LinuxTun> tun_;
};

}  // namespace engine
