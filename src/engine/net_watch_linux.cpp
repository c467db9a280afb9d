// The Linux watch: a routing netlink socket in the groups of links, IPv4
// addresses and IPv4 routes, read by one task. A read that fails with
// ENOBUFS (the kernel dropped news it could not queue) counts as news too.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

#include "base/event.h"
#include "engine/net_watch.h"
#include "system/interface.h"

namespace engine {
namespace {

using namespace asio::experimental::awaitable_operators;

class NetlinkWatch final : public NetWatch {
 public:
  NetlinkWatch(asio::any_io_executor ex, int fd, std::function<void()> onChange) {
    asio::co_spawn(ex, read(asio::posix::stream_descriptor(ex, fd), std::move(onChange), stop_),
                   asio::detached);
  }
  ~NetlinkWatch() override { stop_.raise(); }

 private:
  static asio::awaitable<void> read(asio::posix::stream_descriptor socket,
                                    std::function<void()> onChange, base::Event stop) {
    std::vector<std::uint8_t> buffer(16 * 1024);
    for (;;) {
      auto reading = socket.async_read_some(asio::buffer(buffer), base::use_nothrow);
      auto wake = std::move(reading) || stop.wait();
      auto woke = co_await std::move(wake);
      if (woke.index() == 1) co_return;
      auto [ec, n] = std::get<0>(woke);
      if (ec && ec != asio::error::no_buffer_space) {
        sys::note("network: the change watch ended: " + ec.message());
        co_return;
      }
      onChange();
    }
  }

  base::Event stop_;
};

}  // namespace

base::Result<std::unique_ptr<NetWatch>> NetWatch::create(asio::any_io_executor ex,
                                                         std::function<void()> onChange) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return base::Error("brisel: netlink socket: " + std::string(std::strerror(errno)));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Error("brisel: netlink groups: " + std::string(std::strerror(e)));
  }
  return std::unique_ptr<NetWatch>(new NetlinkWatch(std::move(ex), fd, std::move(onChange)));
}

}  // namespace engine
