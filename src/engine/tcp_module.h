// Plain TCP forwarding between the operating system and the user-space stack.
//
//   expose:  peer --stack listener on the overlay address--> OS dial to a local target
//   connect: local program --OS listener on 127.0.0.1--> stack dial to a peer
//
// Every opened listener stays until shutdown(). An exposed port has a gate:
// unexpose() closes it (new connections are accepted and closed at once,
// spliced ones keep running) and a later expose() of the port reopens it with
// a new target on the same listener.
//
// Tasks: one accept task per listener (serve), one forwarding task per
// admitted connection (dial, then splice, splice.h). A forwarding task and
// both its connections run on a strand of their own; an accept task runs on
// its listener's strand.
//
// Locking: `mu_` guards `listeners_`, `exposed_`, every gate's `open`,
// `conns_` and `closed_`. It is held for table work only, never while
// dialling, copying, closing or waiting. A connection is admitted (or
// refused) under the lock against the pass open at that moment, so unexpose()
// waits for exactly the dials it may cut short.
//
// Counting: `tasks_` holds one count per accept task and one per connection
// in `conns_`; shutdown() waits for it to reach zero. Each pass counts its
// dials in progress; unexpose() waits for those of the pass it closed.
#pragma once

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "base/wait_group.h"
#include "netstack/stack.h"

namespace engine {

class Stream;

class TcpModule : public std::enable_shared_from_this<TcpModule> {
 public:
  // How long a forwarding dial may take before the incoming connection is closed.
  static constexpr std::chrono::seconds kDialLimit{15};

  // `enabled` false makes expose and connect fail. `address` is the overlay
  // address the stack listens on (the stack's own). The stack must outlive
  // the module's shutdown().
  static std::shared_ptr<TcpModule> create(asio::any_io_executor ex, netstack::Stack& stack,
                                           boost::asio::ip::address_v4 address, bool enabled);
  ~TcpModule();

  // The port listened on (`port` 0: any free one).
  asio::awaitable<base::Result<std::uint16_t>> expose(std::uint16_t port, std::string target);
  // Waits for the dials in progress through the gate it closes.
  asio::awaitable<void> unexpose(std::uint16_t port);
  asio::awaitable<base::Result<std::uint16_t>> connect(std::uint16_t localPort,
                                                       boost::asio::ip::address_v4 peer,
                                                       std::uint16_t peerPort);
  // Closes every gate; forwarders made by connect() keep running.
  asio::awaitable<void> stop();
  // Closes every listener and connection and waits until every task has ended.
  asio::awaitable<void> shutdown();

  // Tests only: a shorter limit than kDialLimit for the dials started after it.
  void setDialLimitForTest(std::chrono::milliseconds limit) { dialLimit_ = limit; }

  // A listener of either side (tcp_module.cpp).
  class Listener;
  // Opens a connection to the forwarding target under the context, on the
  // calling coroutine's strand.
  using DialFn =
      std::function<asio::awaitable<base::Result<std::shared_ptr<Stream>>>(base::Context)>;

 private:
  // One opening of a gate.
  struct Pass {
    Pass(DialFn d, base::Context c) : dial(std::move(d)), ctx(std::move(c)) {}
    DialFn dial;
    base::Context ctx;  // child of the module's; cancelled when the gate closes
    base::WaitGroup dials;
  };
  struct Gate {
    std::shared_ptr<Pass> open;  // none while the port is not exposed; under mu_
  };

  TcpModule(asio::any_io_executor ex, netstack::Stack& stack, bool enabled);

  // Enters `listener` (in `exposed_` under `port` unless 0) and starts its
  // accept task; false (with the listener closed) once the module is closed.
  bool serveOn(std::shared_ptr<Listener> listener, std::uint16_t port, DialFn dial);
  static asio::awaitable<void> serve(std::shared_ptr<TcpModule> self,
                                     std::shared_ptr<Listener> listener,
                                     std::shared_ptr<Gate> gate);
  static asio::awaitable<void> forward(std::shared_ptr<TcpModule> self, std::shared_ptr<Pass> pass,
                                       std::shared_ptr<Stream> in);
  // The pass a connection is admitted with, or none: refused.
  std::shared_ptr<Pass> admit(const Gate& gate, const std::shared_ptr<Stream>& conn);
  // False once the module is closed.
  bool own(const std::shared_ptr<Stream>& conn);
  void disown(const std::shared_ptr<Stream>& conn);

  const asio::any_io_executor ex_;
  netstack::Stack& stack_;
  const bool enabled_;
  const base::Context ctx_;  // parent of every pass; cancelled by shutdown()
  std::atomic<std::chrono::milliseconds> dialLimit_{kDialLimit};

  std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::map<std::uint16_t, std::shared_ptr<Gate>> exposed_;
  std::unordered_set<std::shared_ptr<Stream>> conns_;
  bool closed_ = false;
  base::WaitGroup tasks_;
};

}  // namespace engine
