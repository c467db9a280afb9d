// What the session needs of the operating system's DNS configuration in
// system mode, as narrow interfaces: the connection code is written against
// them, the product runs them over systemdns::Guard and Lease (dns.cpp), and
// tests give the faults (a clean, lock, install or removal that fails).
//
// Every lease and guard operation blocks (bounded by the platform's time
// limits). The session never runs one on the actor or on an executor thread:
// it hands them to its BlockingLine (blocking_line.h), which runs them in the
// order they were asked for, so a connection's removal always comes before
// the next connection's clean, and the responder of one lease is stopped
// before the next one listens on the same port.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "lan/server.h"
#include "systemdns/guard.h"

namespace session {

// One connection's use of the DNS guard.
class DnsLease {
 public:
  virtual ~DnsLease() = default;
  // Removes leftovers if the guard is dirty.
  virtual base::Error clean(const base::Context& ctx) = 0;
  // Takes the system-wide lock (if not held yet), then cleans.
  virtual base::Error lock(const base::Context& ctx) = 0;
  // Starts the zone's responder and configures the zone for the interface.
  virtual base::Error install(const base::Context& ctx, std::string zone, std::string interfaceName,
                              systemdns::Self self, lan::ViewProc view) = 0;
  // Stops the responder and removes this lease's configuration.
  virtual base::Error close() = 0;
};

// The session's DNS guard, from the first connection to the session's end.
class DnsGuard {
 public:
  virtual ~DnsGuard() = default;
  virtual std::shared_ptr<DnsLease> lease() = 0;
  // Releases the system-wide lock; an error when the node's own DNS
  // configuration may remain.
  virtual base::Error close() = 0;
};

// The product's guard over systemdns.
std::shared_ptr<DnsGuard> dnsGuard(std::shared_ptr<systemdns::Guard> guard);

}  // namespace session
