// The routed platform, for an environment that already sends the zone's
// lookups to 127.0.0.1:53: it runs the zone's responder there and changes
// nothing in the system (no lock, no rule, no firewall change).
//
// The responder start is shared with the Windows platform: both run
// lan::listen on an executor and stop it from a thread that is not one of
// that executor's.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "systemdns/guard.h"

namespace systemdns {

// Where the zone's responder listens: 127.0.0.1:53.
boost::asio::ip::udp::endpoint listenAddress();

// Starts lan::listen on `address` with its tasks on `ex`; the socket error
// unchanged on failure. The procedure closes the responder and returns once
// every serving task has ended; it must not be called from a thread that runs
// `ex` (it blocks until the executor has run the close), and only its first
// call does anything.
base::Result<Platform::Procedure> listenResponder(boost::asio::any_io_executor ex,
                                                  boost::asio::ip::udp::endpoint address,
                                                  lan::ViewProc view);

class RoutedPlatform : public Platform {
 public:
  // `address` is listenAddress() but in tests, which pick a free port.
  static std::unique_ptr<RoutedPlatform> create(boost::asio::any_io_executor ex,
                                                boost::asio::ip::udp::endpoint address);

  // Platform:
  base::Result<Procedure> lock() override;
  base::Error install(const base::Context& ctx, std::string_view zone,
                      std::string_view interfaceName, const Self& self) override;
  base::Error cleanup(const base::Context& ctx, std::string_view interfaceName,
                      std::vector<std::string>& removed) override;
  base::Result<Procedure> listen(lan::ViewProc view) override;

 private:
  RoutedPlatform(boost::asio::any_io_executor ex, boost::asio::ip::udp::endpoint address)
      : ex_(std::move(ex)), address_(address) {}

  boost::asio::any_io_executor ex_;
  boost::asio::ip::udp::endpoint address_;
};

}  // namespace systemdns
