// Test-only: a tunnel device in memory: what the device writes is queued for
// the owner to take, and packets the owner injects are what the device reads.
// Used by tests, benchmarks and fuzz targets that drive a device without a
// kernel interface.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "wg/bind.h"
#include "wg/tun.h"
#include "wg/wake_queue.h"

namespace wgtest {

class MemoryTun : public wg::Tun {
 public:
  MemoryTun(boost::asio::any_io_executor executor, int mtu);

  // Queues a packet for the device to read.
  void inject(std::vector<std::uint8_t> packet);
  // Queues packets that the device then finds waiting together.
  void injectAll(std::vector<std::vector<std::uint8_t>> packets);
  // The next packet the device wrote, waiting at most `timeout`.
  std::optional<std::vector<std::uint8_t>> take(std::chrono::milliseconds timeout);
  // Makes the tunnel device fail as a removed adapter would.
  void fail(base::Error err);

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override;
  std::optional<std::size_t> tryRead(std::span<std::uint8_t> packet) override;
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override;
  int mtu() const override { return mtu_; }
  void close() override;
  void onFailure(std::function<void(base::Error)> handler) override;

 private:
  wg::WakeQueue<std::vector<std::uint8_t>> in_;
  int mtu_;
  std::mutex mu_;
  std::condition_variable written_;
  std::deque<std::vector<std::uint8_t>> out_;
  bool closed_ = false;
  std::function<void(base::Error)> onFailure_;
};

}  // namespace wgtest
