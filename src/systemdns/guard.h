// The operating system's DNS configuration for the subnet's zone, owned one
// node at a time.
//
// A Guard (one per session in system mode, one for the DNS cleanup mode) holds
// the system-wide DNS lock from its first successful lock until its close,
// and a "dirty" flag: the node's own configuration may be present. A Lease is
// one connection's use of the guard: lock, install, clean, close.
//
// The platform is the operating-system side: Windows (the name-resolution
// policy rule, the firewall rule, the system-wide mutex) or routed (only the
// zone's responder on 127.0.0.1:53; the environment routes lookups there).
//
// Every operation blocks (the Windows calls do) and is thread-safe: callers
// run them on a thread of their own, never on an executor's thread. The
// guard runs its leases' operations one at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "lan/server.h"

namespace systemdns {

// The node as the resolver check sees it.
struct Self {
  std::string name;  // its fully qualified name in the zone
  boost::asio::ip::address_v4 address;
};

// The text of the busy error: another process holds the system-wide lock.
// Lock's error wraps it; find it with base::Error::is(busyError()).
const base::Error& busyError();

class Platform {
 public:
  using Procedure = std::function<void()>;
  virtual ~Platform() = default;

  // Takes the system-wide lock; gives the procedure that releases it.
  virtual base::Result<Procedure> lock() = 0;
  virtual base::Error install(const base::Context& ctx, std::string_view zone,
                              std::string_view interfaceName, const Self& self) = 0;
  // Removes the node's own configuration; `removed` is handed back, perhaps
  // changed, also on failure.
  virtual base::Error cleanup(const base::Context& ctx, std::string_view interfaceName,
                              std::vector<std::string>& removed) = 0;
  // Starts the zone's responder on 127.0.0.1:53; gives the procedure that
  // stops it.
  virtual base::Result<Procedure> listen(lan::ViewProc view) = 0;
};

// Only the responder, on `ex`; no lock, nothing changed in the system.
std::unique_ptr<Platform> routedPlatform(boost::asio::any_io_executor ex);

class Lease;

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  static std::shared_ptr<Guard> create(std::unique_ptr<Platform> os);

  std::shared_ptr<Lease> lease();

  // Releases the system-wide lock; "cleanup: own DNS configuration may
  // remain" when dirty. Every later lease operation fails with "context
  // canceled".
  base::Error close();
};

class Lease {
 public:
  // Takes the system-wide lock if the guard does not hold it yet, then cleans.
  base::Error lock(const base::Context& ctx);
  // Removes leftovers if the guard is dirty.
  base::Error clean(const base::Context& ctx);
  // Starts the responder and configures the zone for the interface.
  base::Error install(const base::Context& ctx, std::string zone, std::string interfaceName,
                      Self self, lan::ViewProc view);
  // Stops the responder and removes this lease's configuration.
  base::Error close();
};

}  // namespace systemdns
