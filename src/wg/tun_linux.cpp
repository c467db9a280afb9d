#include "wg/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "wg/bind.h"
#include "wg/run_on.h"

namespace wg {

namespace asio = boost::asio;

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::create(asio::any_io_executor executor,
                                                         const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Error::wrap("open /dev/net/tun: ", base::Error(std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return base::Error::wrap("TUNSETIFF: ", base::Error(std::strerror(e)));
  }
  return std::shared_ptr<LinuxTun>(new LinuxTun(asio::posix::stream_descriptor(executor, fd), mtu));
}

asio::awaitable<base::Result<std::size_t>> LinuxTun::read(std::span<std::uint8_t> packet) {
  auto [ec, n] = co_await fd_.async_read_some(asio::buffer(packet.data(), packet.size()),
                                              asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    co_return closedError();
  }
  if (ec) co_return base::Error::fromCode(ec);
  co_return n;
}

asio::awaitable<base::Error> LinuxTun::write(std::span<const std::uint8_t> packet) {
  auto [ec, n] = co_await fd_.async_write_some(asio::buffer(packet.data(), packet.size()),
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Error::fromCode(ec);
  co_return base::Error();
}

void LinuxTun::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  runOn(fd_.get_executor(), [this] {
    boost::system::error_code ec;
    fd_.close(ec);
  });
}

// A TUN device fails only by read errors here, which end the device's reader.
void LinuxTun::onFailure(std::function<void(base::Error)>) {}

}  // namespace wg
