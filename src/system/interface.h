// The operating system's network interface of system mode: made empty by the
// session for each connection, opened (made, addressed, brought up) by the
// engine, used as the engine's tunnel device, and closed by the engine's stop
// or the session's teardown.
//
// The Windows interface is a Wintun adapter; the Linux one a TUN device.
//
// Locking: implementations guard themselves; close() may come from any thread
// at any time, waits for a running open() step, and is final.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "wg/tun.h"

namespace sys {

// The error of a failed setup step: "create", "address" or "up". Carried as
// the payload of the step's error, whose text is the step, ": " and the
// cause's text on one line.
struct StepError {
  std::string step;
  base::Error err;
};

// An error with `step` as payload.
base::Error stepError(std::string step, base::Error err);

// The MTU an interface is opened with when it is given 0.
inline constexpr int kDefaultMtu = 1352;

// The step guard of both interfaces: runs `body` under `mu` unless `closed`
// (guarded by `mu`) is set or `ctx` has ended, which fail the step with
// "context canceled"; a failure of `body` comes back as `step`'s StepError.
// Holding `mu` for the whole step is what makes close() wait for it.
base::Error guardedStep(std::mutex& mu, const bool& closed, const base::Context& ctx,
                        const char* step, const std::function<base::Error()>& body);

// Writes "net: " and `line` (on one line) as a diagnostic line: what the
// system allowed the data path, said once on first use.
void note(std::string_view line);

class Interface {
 public:
  virtual ~Interface() = default;

  // Runs the steps "create", "address" and "up" in order and stops at the
  // first failure, whose error carries a StepError; on failure the interface
  // has been closed. A closed interface or an ended `ctx` fails the next step
  // with "context canceled". `mtu` 0 means 1352; `network` none: the address
  // alone.
  virtual base::Error open(const base::Context& ctx, boost::asio::ip::address_v4 address, int mtu,
                           std::optional<boost::asio::ip::network_v4> network) = 0;

  // The packet device; none before "create" succeeded.
  virtual std::shared_ptr<wg::Tun> tun() = 0;
  // The interface's name once created; empty before.
  virtual std::string name() const = 0;
  // Removes the interface; later calls do nothing.
  virtual void close() = 0;
};

// This platform's interface, empty: a Wintun adapter on Windows, a TUN
// device on Linux. Its tasks run on `ex`.
std::shared_ptr<Interface> createInterface(boost::asio::any_io_executor ex);

}  // namespace sys
