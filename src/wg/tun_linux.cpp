/*
 * Attaches a descriptor of /dev/net/tun to an interface and offers it as coroutine reads and
 * writes. Both start through gated(), so close() cannot take the descriptor away in the middle of
 * a start. After a close, read() returns closedError() while write() passes on the plain error
 * code.
 */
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

namespace wg {

namespace asio = boost::asio;

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::create(asio::any_io_executor executor,
                                                         const std::string& name, int mtu) {
  // The name must leave one byte of ifr_name for the terminating zero, which the zeroed ifr
  // supplies.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return base::Error("tun name \"" + name + "\": must have 1 to " + std::to_string(IFNAMSIZ - 1) +
                       " characters");
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Error::wrap("open /dev/net/tun: ", base::Error(std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first because ::close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Error::wrap("TUNSETIFF: ", base::Error(std::strerror(e)));
  }
  // The descriptor object owns fd from here on, so the error return below closes it without an
  // explicit call.
  asio::posix::stream_descriptor descriptor(executor, fd);
  // The reactor would mark the descriptor non-blocking at the first read,
  // racing writes on other threads; done here, before the device is shared.
  boost::system::error_code ec;
  descriptor.native_non_blocking(true, ec);
  if (ec) return base::Error::wrap("tun: ", base::Error::fromCode(ec));
  // The kernel has written the final name back into ifr, for example "tun0" for "tun%d".
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  return std::shared_ptr<LinuxTun>(new LinuxTun(std::move(descriptor), ifr.ifr_name, mtu));
}

// executor_ is read from fd_ after the move, which relies on fd_ being declared before it.
LinuxTun::LinuxTun(asio::posix::stream_descriptor fd, std::string name, int mtu)
    : fd_(std::move(fd)), executor_(fd_.get_executor()), name_(std::move(name)), mtu_(mtu) {}

asio::awaitable<base::Result<std::size_t>> LinuxTun::read(std::span<std::uint8_t> packet) {
  // Captures only the span, so the caller must keep the bytes alive until the operation completes.
  auto op = gated(asio::as_tuple(asio::use_awaitable), [packet](auto& fd, auto handler) {
    fd.async_read_some(asio::buffer(packet.data(), packet.size()), std::move(handler));
  });
  auto [ec, n] = co_await std::move(op);
  // A read pending at close() ends with operation_aborted, and one started later gets
  // bad_descriptor from gated(); callers see the same error for both.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    co_return closedError();
  }
  if (ec) co_return base::Error::fromCode(ec);
  co_return n;
}

asio::awaitable<base::Error> LinuxTun::write(std::span<const std::uint8_t> packet) {
  auto op = gated(asio::as_tuple(asio::use_awaitable), [packet](auto& fd, auto handler) {
    fd.async_write_some(asio::buffer(packet.data(), packet.size()), std::move(handler));
  });
  auto [ec, n] = co_await std::move(op);
  if (ec) co_return base::Error::fromCode(ec);
  co_return base::Error();
}

void LinuxTun::close() {
  gate_.close([this] {
    boost::system::error_code ignored;  // the descriptor is gone whatever close reports
    fd_.close(ignored);
  });
}

// A TUN device fails only by read errors here, which end the device's reader.
void LinuxTun::onFailure(std::function<void(base::Error)>) {}

}  // namespace wg
