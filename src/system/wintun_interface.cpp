/*
 * Opens a tunnel adapter in three steps, each run under the interface's mutex, and closes it again
 * if one fails. The driver's creation and the device's close run as tasks in the shared adapter
 * queue, while the address and MTU calls go straight to the IP helper. Those later steps find the
 * adapter by the LUID of the device that the first step stored. A creation task can outlive the
 * step waiting for it, so the two share a small record that settles who closes the device.
 */
#include "system/wintun_interface.h"

#include "reason/trace.h"

namespace sys {

namespace {

using std::chrono::milliseconds;

// Passed for the IP helper calls, which get no time limit of their own.
constexpr milliseconds kNoLimit{0};

// A creation and the step waiting for it. Once the step stops waiting it
// marks the creation abandoned and takes what was produced; a device made
// after that is the creation task's to close.
struct Creation {
  std::mutex mu;
  bool abandoned = false;              // guarded by mu
  std::shared_ptr<AdapterTun> device;  // guarded by mu
};

}  // namespace

QueuedTun::QueuedTun(std::shared_ptr<AdapterTun> tun, std::shared_ptr<AdapterQueue> queue)
    : tun_(std::move(tun)), queue_(std::move(queue)) {}

boost::asio::awaitable<base::Result<std::size_t>> QueuedTun::read(std::span<std::uint8_t> packet) {
  return tun_->read(packet);
}

boost::asio::awaitable<base::Error> QueuedTun::write(std::span<const std::uint8_t> packet) {
  return tun_->write(packet);
}

void QueuedTun::close() {
  // Only the first caller queues the close. A later one returns at once, even while the first is
  // still waiting.
  if (closed_.exchange(true)) return;
  const base::Context never = base::Context::background();
  reason::Trace trace("close");
  // The task holds its own reference to the adapter, since it may run after the wait has ended and
  // this object is gone.
  reason::Step wait = queue_->order.then(never, [tun = tun_] {
    tun->close();
    return base::Error();
  });
  // Only traced: a close past its limit still completes in its turn.
  (void)trace.call(never, "tun.Close", queue_->remove, wait);
}

void QueuedTun::onFailure(std::function<void(base::Error)> handler) {
  tun_->onFailure(std::move(handler));
}

WintunInterface::WintunInterface(std::shared_ptr<Driver> driver, std::shared_ptr<IpHelper> ipHelper,
                                 std::shared_ptr<AdapterQueue> queue)
    : driver_(std::move(driver)), ipHelper_(std::move(ipHelper)), queue_(std::move(queue)) {}

base::Error WintunInterface::open(const base::Context& ctx, boost::asio::ip::address_v4 address,
                                  int mtu, std::optional<boost::asio::ip::network_v4> network) {
  if (mtu == 0) mtu = kDefaultMtu;
  // With no network given, the address stands alone as a /32.
  const int prefixLength = network ? network->prefix_length() : 32;
  base::Error err = step(ctx, "create", [&] { return create(ctx, mtu); });
  if (!err) err = step(ctx, "address", [&] { return addAddress(ctx, address, prefixLength); });
  if (!err) err = step(ctx, "up", [&] { return up(ctx, mtu); });
  // Called between steps, never inside one, because close() takes the mutex that a step holds. It
  // also sets `closed_` for good, so this object can't be opened again after a failure.
  if (err) close();
  return err;
}

std::shared_ptr<wg::Tun> WintunInterface::tun() {
  std::lock_guard lock(mu_);
  return dev_;
}

std::string WintunInterface::name() const {
  std::lock_guard lock(mu_);
  return name_;
}

// `dev_` is kept, so tun() still returns the closed device; a repeated close ends in QueuedTun's
// own check.
void WintunInterface::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (dev_) dev_->close();
}

base::Error WintunInterface::step(const base::Context& ctx, const char* step,
                                  const std::function<base::Error()>& proc) {
  return guardedStep(mu_, closed_, ctx, step, proc);
}

base::Error WintunInterface::create(const base::Context& ctx, int mtu) {
  reason::Trace trace("create");
  // Shared with the task, which may still be using it after this function has returned.
  auto creation = std::make_shared<Creation>();
  AdapterSpec spec{std::string(kAdapterName), std::string(kTunnelType), kAdapterGuid, mtu};
  reason::Step wait = queue_->order.then(ctx, [driver = driver_, creation, spec = std::move(spec)] {
    auto made = driver->createAdapter(spec);
    if (!made) return made.error();
    std::shared_ptr<AdapterTun> device = std::move(*made);
    if (!device) return base::Error("the driver made no device");
    {
      // Storing the device and marking the creation abandoned happen under the same lock, so
      // either the step finds the device or the task closes it, but never both.
      std::lock_guard lock(creation->mu);
      if (!creation->abandoned) {
        creation->device = std::move(device);
        return base::Error();
      }
    }
    // Closed directly, not queued: the task still has its turn in the queue, so a later creation
    // waits for this close too.
    device->close();  // nobody waits for it any more
    return base::Error("the creation was abandoned");
  });
  base::Error err = trace.call(ctx, "tun.CreateTUN", queue_->create, wait);
  std::shared_ptr<AdapterTun> device;
  {
    std::lock_guard lock(creation->mu);
    // Set on success as well, where it changes nothing: the task has already stored the device.
    creation->abandoned = true;
    device = std::move(creation->device);
  }
  if (err) {
    if (device) {
      // Made just as the wait failed: closed in the queue's order, unwaited.
      (void)queue_->order.then(base::Context::background(), [device] {
        device->close();
        return base::Error();
      });
    }
    return trace.err();
  }
  // The task succeeds only after storing a device, so `device` is not null here.
  dev_ = std::make_shared<QueuedTun>(std::move(device), queue_);
  name_ = std::string(kAdapterName);
  return base::Error();
}

base::Error WintunInterface::addAddress(const base::Context& ctx,
                                        boost::asio::ip::address_v4 address, int prefixLength) {
  reason::Trace trace("address");
  // Needs the `dev_` that "create" stored; open() gets here only when that step succeeded.
  const std::uint64_t luid = dev_->luid();
  base::Error err = trace.call(
      ctx, "CreateUnicastIpAddressEntry", kNoLimit,
      [&](const base::Context&) { return ipHelper_->addAddress(luid, address, prefixLength); });
  return err ? trace.err() : err;
}

// Reads the row, changes its MTU and writes it back, so the other settings keep the values the
// system reported.
base::Error WintunInterface::up(const base::Context& ctx, int mtu) {
  reason::Trace trace("up");
  const std::uint64_t luid = dev_->luid();
  InterfaceRow row;
  base::Error err = trace.call(ctx, "GetIpInterfaceEntry", kNoLimit, [&](const base::Context&) {
    auto read = ipHelper_->ipv4Interface(luid);
    if (!read) return read.error();
    row = std::move(*read);
    return base::Error();
  });
  if (err) return trace.err();
  row.mtu = static_cast<std::uint32_t>(mtu);
  err = trace.call(ctx, "SetIpInterfaceEntry", kNoLimit,
                   [&](const base::Context&) { return ipHelper_->setIpv4Interface(row); });
  return err ? trace.err() : err;
}

}  // namespace sys
