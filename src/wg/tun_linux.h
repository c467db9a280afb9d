// A Linux TUN device (IFF_TUN | IFF_NO_PI): one read or write per packet.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "wg/tun.h"

namespace wg {

class LinuxTun : public Tun {
 public:
  static base::Result<std::shared_ptr<LinuxTun>> create(boost::asio::any_io_executor executor,
                                                        const std::string& name, int mtu);

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override;
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override;
  int mtu() const override { return mtu_; }
  void close() override;
  void onFailure(std::function<void(base::Error)> handler) override;

 private:
  LinuxTun(boost::asio::posix::stream_descriptor fd, int mtu) : fd_(std::move(fd)), mtu_(mtu) {}
  boost::asio::posix::stream_descriptor fd_;
  int mtu_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace wg
