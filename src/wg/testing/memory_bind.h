// Test-only: a transport binding in memory: the owner injects datagrams for the device
// to receive and collects what it sends. Endpoints are plain texts. Used by
// the fuzz target and the benchmarks, where sockets would only add noise.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <mutex>

#include "wg/bind.h"
#include "wg/wake_queue.h"

namespace wgtest {

class MemoryBind : public wg::Bind {
 public:
  using SendHook = std::function<void(std::span<const std::uint8_t>, const wg::Endpoint&)>;

  explicit MemoryBind(boost::asio::any_io_executor executor);

  void inject(std::vector<std::uint8_t> datagram, wg::EndpointPtr from);
  // Called for every datagram the device sends (default: dropped).
  void onSend(SendHook hook);

  base::Result<Opened> open(std::uint16_t port) override;
  base::Error close() override;
  boost::asio::awaitable<base::Error> send(std::span<const std::span<const std::uint8_t>> datagrams,
                                           wg::EndpointPtr to) override;
  base::Result<wg::EndpointPtr> parseEndpoint(std::string_view text) override;
  base::Error setMark(std::uint32_t) override { return {}; }
  std::size_t batchSize() const override { return 1; }

 private:
  struct Queued {
    std::vector<std::uint8_t> datagram;
    wg::EndpointPtr from;
  };
  boost::asio::awaitable<base::Result<std::size_t>> receive(std::span<wg::ReceiveSlot> slots);

  wg::WakeQueue<Queued> queue_;
  std::mutex mu_;
  bool open_ = false;
  std::shared_ptr<const SendHook> hook_;  // copied per send without allocating
};

}  // namespace wgtest
