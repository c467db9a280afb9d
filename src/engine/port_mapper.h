// The port mapping of the path socket at the router on the default route:
// port_mapping.h's state machine over a UDP socket of its own, connected to
// the router's port-mapping address (so only that address's datagrams come
// in, and a port nobody listens on shows as refused), driven by one task.
// Nothing waits on it: whoever wants the mapping is told through `onMapped`
// when it comes, changes or goes.
//
// Each step is written to standard error as "net: port mapping: ..." (the
// router's answers and result codes included), so a user's log shows what
// the router said.
//
// Threads: the task alone uses its socket; `mu_` guards the current run,
// whose own lock guards its state machine. stop() sends the deletion from a
// socket of its own.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/asio.h"
#include "base/event.h"
#include "engine/port_mapping.h"

namespace engine {

// The port-mapping address of the router on the host's default route: its
// IPv4 gateway (the lowest metric's), port 5351; none without one.
std::optional<Addr> defaultRouter();

class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  using MappedFn = std::function<void(std::optional<Addr>)>;

  static std::shared_ptr<PortMapper> create(asio::any_io_executor ex, MappedFn onMapped);

  // Maps UDP `port` at `server`. The same server and port again change
  // nothing unless `afresh`; otherwise the old mapping is deleted first.
  void map(Addr server, std::uint16_t port, bool afresh);
  std::optional<Addr> mapped();
  // Deletes the mapping (one request, not awaited) and ends the task.
  void stop();

 private:
  struct Run;
  PortMapper(asio::any_io_executor ex, MappedFn onMapped)
      : ex_(std::move(ex)), onMapped_(std::move(onMapped)) {}
  asio::awaitable<void> serve(std::shared_ptr<Run> run, asio::ip::udp::socket socket);
  void end(const std::shared_ptr<Run>& run);

  asio::any_io_executor ex_;
  const MappedFn onMapped_;
  std::mutex mu_;
  std::shared_ptr<Run> run_;
  bool stopped_ = false;
};

}  // namespace engine
