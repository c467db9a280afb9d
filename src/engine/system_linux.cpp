/*
 * Brings up the node's TUN device by passing lambdas to a small step runner. The steps share the
 * device, its interface index and the netlink handle through captured locals, so a later step
 * relies on what the earlier ones filled in. On success only the device is handed on; the netlink
 * handle ends with create().
 */
#include "engine/system_linux.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/rtnetlink.h"

namespace engine {

namespace {

// Runs one setup step under `ctx`; its failure is named after the step.
base::Error step(const base::Context& ctx, const char* name,
                 const std::function<base::Error()>& body) {
  base::Error e = ctx.err();
  if (!e) e = body();
  return e ? base::Error::wrap(std::string(name) + ": ", std::move(e)) : base::Error();
}

}  // namespace

base::Result<std::shared_ptr<LinuxSystemInterface>> LinuxSystemInterface::create(
    const base::Context& ctx, boost::asio::any_io_executor ex, const Options& options) {
  const int mtu = options.mtu ? options.mtu : Engine::kDefaultMtu;
  std::shared_ptr<wg::LinuxTun> tun;
  int index = 0;
  base::Error e = step(ctx, "create", [&]() -> base::Error {
    auto made = wg::LinuxTun::create(ex, options.name, mtu);
    if (!made) return made.error();
    tun = *made;
    index = static_cast<int>(if_nametoindex(tun->name().c_str()));
    // if_nametoindex() reports failure as 0, with the cause in errno.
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
      // /32 covers the node's own address alone.
      const int prefix = options.network ? options.network->prefix_length() : 32;
      return rtnl->addAddress(index, options.address, prefix);
    });
  }
  if (!e) e = step(ctx, "up", [&] { return rtnl->setUp(index, mtu); });
  if (e) {
    // Also reached when the device was made but its index lookup failed, since `tun` is set first.
    if (tun) tun->close();
    return e;
  }
  return std::shared_ptr<LinuxSystemInterface>(new LinuxSystemInterface(std::move(tun)));
}

}  // namespace engine
