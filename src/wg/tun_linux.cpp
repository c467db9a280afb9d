#include "wg/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "wg/bind.h"
#include "wg/ipv4.h"

// Since Linux 6.2; older headers lack them.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace wg {

namespace asio = boost::asio;

namespace {

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

base::Error systemError(const char* what, int e) {
  return base::Error::wrap(what, base::Error(std::strerror(e)));
}

// Offloads, from the most to the least the kernel may take. UDP segmentation
// comes for both IP versions or not at all; an IPv6 run is refused when read
// (the tunnel carries IPv4 only).
LinuxTun::Offloads askOffloads(int fd) {
  struct Ask {
    unsigned flags;
    LinuxTun::Offloads got;
  };
  const Ask asks[] = {
      {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_USO4 | TUN_F_USO6, {true, true, true}},
      {TUN_F_CSUM | TUN_F_TSO4, {true, true, false}},
  };
  for (const Ask& a : asks) {
    if (ioctl(fd, TUNSETOFFLOAD, a.flags) == 0) return a.got;
  }
  // The header stays on the packets; nothing arrives as a run.
  (void)ioctl(fd, TUNSETOFFLOAD, 0u);
  return {true, false, false};
}

}  // namespace

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::create(asio::any_io_executor executor,
                                                         const std::string& name, int mtu,
                                                         bool offload) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return base::Error("tun name \"" + name + "\": must have 1 to " + std::to_string(IFNAMSIZ - 1) +
                       " characters");
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return systemError("open /dev/net/tun: ", errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  Offloads offloads;
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (offload && ioctl(fd, TUNSETIFF, &ifr) == 0) {
    offloads = askOffloads(fd);
  } else {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int e = errno;
      ::close(fd);
      return systemError("TUNSETIFF: ", e);
    }
  }
  asio::posix::stream_descriptor descriptor(executor, fd);
  // The reactor would mark the descriptor non-blocking at the first read,
  // racing writes on other threads; done here, before the device is shared.
  boost::system::error_code ec;
  descriptor.native_non_blocking(true, ec);
  if (ec) return base::Error::wrap("tun: ", base::Error::fromCode(ec));
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  return std::shared_ptr<LinuxTun>(
      new LinuxTun(std::move(descriptor), ifr.ifr_name, mtu, offloads));
}

LinuxTun::LinuxTun(asio::posix::stream_descriptor fd, std::string name, int mtu, Offloads offloads)
    : fd_(std::move(fd)),
      executor_(fd_.get_executor()),
      name_(std::move(name)),
      mtu_(mtu),
      offloads_(offloads),
      joining_(offloads.tcp),
      coalescers_({.checksum = Coalescer::Checksum::Partial, .udp = offloads.udp}) {
  if (offloads_.header) readBuffer_.resize(kVnetHeaderSize + ipv4::kMaxPacket);
}

// --- reading ---

asio::awaitable<base::Result<std::size_t>> LinuxTun::read(std::span<std::uint8_t> packet) {
  std::size_t size = 0;
  const std::array<std::span<std::uint8_t>, 1> one{packet};
  auto op = readBatch(one, std::span(&size, 1));
  auto got = co_await std::move(op);
  if (!got) co_return got.error();
  co_return size;
}

asio::awaitable<base::Result<std::size_t>> LinuxTun::readBatch(
    std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes) {
  if (packets.empty()) co_return std::size_t{0};
  for (;;) {
    auto got = takeWaiting(packets, sizes);
    if (!got || *got > 0) co_return got;
    auto wait = gated(asio::as_tuple(asio::use_awaitable), [](auto& fd, auto handler) {
      fd.async_wait(asio::posix::descriptor_base::wait_read,
                    asio::append(std::move(handler), std::size_t{0}));
    });
    auto [ec, ignored] = co_await std::move(wait);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return base::closedError();
    }
    if (ec) co_return base::Error::fromCode(ec);
  }
}

base::Result<std::size_t> LinuxTun::takeWaiting(std::span<const std::span<std::uint8_t>> packets,
                                                std::span<std::size_t> sizes) {
  std::lock_guard lock(readMu_);
  std::size_t count = 0;
  while (count < packets.size()) {
    // The segments of the last run first.
    if (pending_ && nextSegment_ < pending_->count()) {
      const std::size_t n = pending_->size(nextSegment_);
      if (n > packets[count].size()) {
        if (count > 0) break;  // first in the next batch
        ++nextSegment_;        // fits nowhere: dropped
        continue;
      }
      sizes[count] = pending_->write(nextSegment_++, packets[count]);
      ++count;
      continue;
    }
    pending_.reset();
    const std::span<std::uint8_t> into = offloads_.header ? readBuffer_ : packets[count];
    if (!gate_.enter()) {
      if (count > 0) break;
      return base::closedError();
    }
    const ssize_t n = ::read(fd_.native_handle(), into.data(), into.size());
    const std::error_code e = n < 0 ? lastError() : std::error_code();
    gate_.leave();
    if (e == std::errc::interrupted) continue;
    if (e) {
      if (count > 0 || e == std::errc::resource_unavailable_try_again) break;
      if (e == std::errc::bad_file_descriptor) return base::closedError();
      return base::Error::fromCode(e);
    }
    const auto bytes = into.first(static_cast<std::size_t>(n));
    if (!offloads_.header) {
      sizes[count++] = bytes.size();
      continue;
    }
    auto header = parseVnetHeader(bytes);
    if (!header) continue;
    pending_ = Segments::of(*header, bytes.subspan(kVnetHeaderSize));
    nextSegment_ = 0;
  }
  return count;
}

// --- writing ---

asio::awaitable<base::Error> LinuxTun::writePieces(std::span<const iovec> pieces) {
  for (;;) {
    if (!gate_.enter()) co_return base::closedError();
    ssize_t n = ::writev(fd_.native_handle(), pieces.data(), static_cast<int>(pieces.size()));
    std::error_code e = n < 0 ? lastError() : std::error_code();
    gate_.leave();
    if (e != std::errc::resource_unavailable_try_again && e != std::errc::interrupted) {
      if (e) co_return base::Error::fromCode(e);
      co_return base::Error();
    }
    if (e == std::errc::interrupted) continue;
    auto wait = gated(asio::as_tuple(asio::use_awaitable), [](auto& fd, auto handler) {
      fd.async_wait(asio::posix::descriptor_base::wait_write,
                    asio::append(std::move(handler), std::size_t{0}));
    });
    auto [ec, ignored] = co_await std::move(wait);
    if (ec) co_return base::closedError();
  }
}

asio::awaitable<base::Error> LinuxTun::writePlain(std::span<const std::uint8_t> packet) {
  static constexpr std::array<std::uint8_t, kVnetHeaderSize> kNone{};  // no offload
  std::array<iovec, 2> pieces{iovec{const_cast<std::uint8_t*>(kNone.data()), kNone.size()},
                              iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  auto op = writePieces(offloads_.header ? std::span<const iovec>(pieces)
                                         : std::span<const iovec>(pieces).subspan(1));
  co_return co_await std::move(op);
}

asio::awaitable<base::Error> LinuxTun::writeJoined(Coalescer::Packet packet) {
  std::array<std::uint8_t, kVnetHeaderSize> header;
  writeVnetHeader(packet.vnet, header);
  // The header, the joined headers and at most the coalescer's 64 payloads.
  std::array<iovec, 2 + 64> pieces;
  std::size_t n = 0;
  pieces[n++] = iovec{header.data(), header.size()};
  pieces[n++] = iovec{const_cast<std::uint8_t*>(packet.head.data()), packet.head.size()};
  for (auto p : packet.payloads) pieces[n++] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
  auto op = writePieces(std::span(pieces).first(n));
  base::Error err = co_await std::move(op);
  if (!err.is(std::make_error_code(std::errc::invalid_argument))) co_return err;
  // The kernel refused the run: no more of them, and this one in its packets.
  joining_.store(false, std::memory_order_relaxed);
  std::vector<std::uint8_t> whole(packet.size());
  packet.flatten(whole);
  VnetHeader split = packet.vnet;
  auto segments = Segments::of(split, whole);
  if (!segments) co_return err;
  std::vector<std::uint8_t> one(ipv4::kMaxPacket);
  for (std::size_t i = 0; i < segments->count(); ++i) {
    const std::size_t size = segments->write(i, one);
    auto again = writePlain(std::span(one).first(size));
    base::Error e = co_await std::move(again);
    if (e) co_return e;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> LinuxTun::write(std::span<const std::uint8_t> packet) {
  auto op = writePlain(packet);
  co_return co_await std::move(op);
}

asio::awaitable<base::Error> LinuxTun::writeBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.size() < 2 || !joining_.load(std::memory_order_relaxed)) {
    auto plain = Tun::writeBatch(packets);
    co_return co_await std::move(plain);
  }
  auto all = coalescers_.write(
      packets, [this](std::span<const std::uint8_t> p) { return writePlain(p); },
      [this](const Coalescer::Packet& p) { return writeJoined(p); });
  co_return co_await std::move(all);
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
