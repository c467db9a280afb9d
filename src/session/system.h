// What system mode needs from outside the session, as narrow interfaces the
// connection code is written against: the interfaces of its connections and
// the DNS guard with its leases (the product's over systemdns, system.cpp;
// tests give the faults: a clean, lock, install or removal that fails), and
// the one thread its blocking calls run on.
//
// Every lease and guard operation blocks (bounded by the platform's time
// limits), and so does opening an interface. The session never runs one on
// the actor or on an executor thread: it hands them to its BlockingLine,
// which runs them in the order they were asked for, so a connection's
// removal always comes before the next connection's clean, and the
// responder of one lease is stopped before the next one listens on the same
// port.
//
// Locking: BlockingLine's `mu_` guards its queue and closing flag only and is
// never held while a job runs. run() may be called from any thread; close()
// from any thread but the line's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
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

// What system mode needs from the session's maker.
struct System {
  // An unopened operating-system interface, one per connection.
  std::function<std::shared_ptr<sys::Interface>()> interfaces;
  // The DNS guard for the session's whole life: over the operating system's
  // DNS (mode value 1) or the routed platform (mode value 2).
  std::shared_ptr<DnsGuard> dns;
};

// One thread that runs blocking jobs one at a time, in the order given.
class BlockingLine {
 public:
  BlockingLine();
  // Runs the jobs still queued, then ends the thread.
  ~BlockingLine();
  BlockingLine(const BlockingLine&) = delete;
  BlockingLine& operator=(const BlockingLine&) = delete;

  // Queues `job`; false (and `job` dropped) once the line is closing.
  bool run(std::function<void()> job);
  // Runs what is queued and ends the thread; later jobs are refused.
  void close();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace session
