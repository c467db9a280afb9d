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
//
// Serialising: a guard hands out turns in the order they were asked for
// (Turns below). A lease operation, and the guard's close, holds its turn for
// its whole run, OS calls and time limits included; the turns' std::mutex is
// held only while a ticket is drawn or passed on, never across an operation.
// Every field of Guard and Lease is read and written only by the holder of
// the guard's turn.
//
// Invariants: `unlock_` is set exactly while the guard holds the system-wide
// lock; `closed_` never clears; a lease's `stop_` is set while the responder
// it started runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "lan/server.h"

namespace systemdns {

// The limit of every cleanup and of every install.
inline constexpr std::chrono::seconds kCleanupLimit{5};
inline constexpr std::chrono::seconds kInstallLimit{5};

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

// First come, first served: one holder at a time, in the order of asking.
class Turns {
 public:
  class Held {
   public:
    Held(Held&&) = delete;
    ~Held();

   private:
    friend class Turns;
    explicit Held(Turns& t) : turns_(t) {}
    Turns& turns_;
  };

  // Blocks until every earlier taker has let go.
  [[nodiscard]] Held take();

  // How many takers wait behind the current holder (for tests).
  std::size_t waiting();

 private:
  std::mutex mu_;  // guards the two counters only
  std::condition_variable passed_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  static std::shared_ptr<Guard> create(std::unique_ptr<Platform> os);

  std::shared_ptr<Lease> lease();

  // Releases the system-wide lock; "cleanup: own DNS configuration may
  // remain" when dirty. Every later lease operation fails with "context
  // canceled".
  base::Error close();

 private:
  friend class Lease;
  explicit Guard(std::unique_ptr<Platform> os) : os_(std::move(os)) {}

  // With the turn held: removes leftovers when dirty, within kCleanupLimit.
  base::Error clean(const base::Context& ctx, std::string_view interfaceName);

  std::unique_ptr<Platform> os_;
  Turns turns_;
  std::optional<Platform::Procedure> unlock_;
  bool closed_ = false;
  bool dirty_ = false;  // the node's own configuration may be present
  std::vector<std::string> removed_;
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

 private:
  friend class Guard;
  explicit Lease(std::shared_ptr<Guard> g) : guard_(std::move(g)) {}

  // Takes the guard's turn and runs `op` unless this lease or the guard is
  // closed or `ctx` has ended ("context canceled").
  base::Error step(const base::Context& ctx, const std::function<base::Error()>& op);

  std::shared_ptr<Guard> guard_;
  bool closed_ = false;
  std::optional<Platform::Procedure> stop_;  // stops the responder install started
  std::string ifname_;                       // configured for; empty when none
};

}  // namespace systemdns
