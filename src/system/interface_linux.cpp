#include "system/interface_linux.h"

#include <net/if.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "system/rtnetlink.h"

namespace sys {

LinuxInterface::LinuxInterface(boost::asio::any_io_executor ex, std::string name)
    : ex_(std::move(ex)), wanted_(std::move(name)) {}

base::Error LinuxInterface::step(const base::Context& ctx, const char* name,
                                 const std::function<base::Error()>& body) {
  return guardedStep(mu_, closed_, ctx, name, body);
}

base::Error LinuxInterface::open(const base::Context& ctx, boost::asio::ip::address_v4 address,
                                 int mtu, std::optional<boost::asio::ip::network_v4> network) {
  if (mtu == 0) mtu = kDefaultMtu;
  int index = 0;
  base::Error e = step(ctx, "create", [&]() -> base::Error {
    if (tun_) return base::Error("the interface is open already");
    auto made = wg::LinuxTun::create(ex_, wanted_, mtu);
    if (!made) return made.error();
    tun_ = *made;
    static std::atomic<bool> traced{false};
    if (!traced.exchange(true)) {
      const wg::LinuxTun::Offloads o = tun_->offloads();
      auto onOff = [](bool on) { return on ? "on" : "off"; };
      note("tun: virtio-net header " + std::string(onOff(o.header)) + ", TCP segmentation " +
           onOff(o.tcp) + ", UDP segmentation " + onOff(o.udp));
    }
    index = static_cast<int>(if_nametoindex(tun_->name().c_str()));
    if (index == 0)
      return base::Error::wrap("interface index: ", base::Error(std::strerror(errno)));
    return base::Error();
  });
  std::unique_ptr<Rtnetlink> rtnl;
  if (!e) {
    e = step(ctx, "address", [&]() -> base::Error {
      auto opened = Rtnetlink::create();
      if (!opened) return opened.error();
      rtnl = std::move(*opened);
      const int prefix = network ? network->prefix_length() : 32;
      return rtnl->addAddress(index, address, prefix);
    });
  }
  if (!e) e = step(ctx, "up", [&] { return rtnl->setUp(index, mtu); });
  if (e) close();
  return e;
}

std::shared_ptr<wg::Tun> LinuxInterface::tun() {
  std::lock_guard lock(mu_);
  return tun_;
}

std::string LinuxInterface::name() const {
  std::lock_guard lock(mu_);
  return tun_ ? tun_->name() : std::string();
}

void LinuxInterface::close() {
  std::shared_ptr<wg::LinuxTun> tun;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // tun_ stays set, so name() and tun() still answer after close(). The device closes outside
    // the lock, so they need not wait for it.
    tun = tun_;
  }
  // The device's own close is once only and waits for its reads and writes.
  if (tun) tun->close();
}

std::shared_ptr<Interface> createInterface(boost::asio::any_io_executor ex) {
  return std::make_shared<LinuxInterface>(std::move(ex));
}

}  // namespace sys
