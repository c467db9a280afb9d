// The guard's and the lease's operations. Each runs while holding the guard's
// turn, so the platform sees one operation at a time per guard.
#include "systemdns/guard.h"

namespace systemdns {

const base::Error& busyError() {
  static const base::Error e("busy");
  return e;
}

Turns::Held Turns::take() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = nextTicket_++;
  passed_.wait(lock, [&] { return serving_ == ticket; });
  return Held(*this);
}

std::size_t Turns::waiting() {
  std::lock_guard lock(mu_);
  return nextTicket_ > serving_ ? nextTicket_ - serving_ - 1 : 0;
}

Turns::Held::~Held() {
  {
    std::lock_guard lock(turns_.mu_);
    ++turns_.serving_;
  }
  turns_.passed_.notify_all();
}

std::shared_ptr<Guard> Guard::create(std::unique_ptr<Platform> os) {
  return std::shared_ptr<Guard>(new Guard(std::move(os)));
}

std::shared_ptr<Lease> Guard::lease() {
  return std::shared_ptr<Lease>(new Lease(shared_from_this()));
}

base::Error Guard::close() {
  auto turn = turns_.take();
  closed_ = true;
  if (unlock_) {
    auto unlock = std::move(*unlock_);
    unlock_.reset();
    unlock();
  }
  if (dirty_) return base::Error("cleanup: own DNS configuration may remain");
  return {};
}

base::Error Guard::clean(const base::Context& ctx, std::string_view interfaceName) {
  if (!dirty_) return {};
  if (!unlock_) return base::Error("cleanup: lock released");
  auto limited = base::Context::withTimeout(ctx, kCleanupLimit);
  auto err = os_->cleanup(limited, interfaceName, removed_);
  limited.cancel();  // releases the deadline's timer now
  if (err) return base::Error::wrap("cleanup: ", std::move(err));
  dirty_ = false;
  return {};
}

base::Error Lease::step(const base::Context& ctx, const std::function<base::Error()>& op) {
  auto turn = guard_->turns_.take();
  if (closed_ || guard_->closed_ || ctx.ended()) return base::canceledError();
  return op();
}

base::Error Lease::lock(const base::Context& ctx) {
  return step(ctx, [&]() -> base::Error {
    Guard& g = *guard_;
    if (!g.unlock_) {
      auto unlock = g.os_->lock();
      if (!unlock) return unlock.error();
      g.unlock_ = std::move(*unlock);
      g.dirty_ = true;  // whatever an earlier run left counts as present
    }
    return g.clean(ctx, {});
  });
}

base::Error Lease::clean(const base::Context& ctx) {
  return step(ctx, [&] { return guard_->clean(ctx, {}); });
}

base::Error Lease::install(const base::Context& ctx, std::string zone, std::string interfaceName,
                           Self self, lan::ViewProc view) {
  return step(ctx, [&]() -> base::Error {
    Guard& g = *guard_;
    auto limited = base::Context::withTimeout(ctx, kInstallLimit);
    auto stop = g.os_->listen(std::move(view));
    if (!stop) {
      limited.cancel();
      return base::Error::wrap("listen: ", stop.error());
    }
    stop_ = std::move(*stop);
    ifname_ = interfaceName;
    g.dirty_ = true;
    auto err = g.os_->install(limited, zone, interfaceName, self);
    limited.cancel();
    return err;
  });
}

base::Error Lease::close() {
  auto turn = guard_->turns_.take();
  closed_ = true;
  if (stop_) {
    auto stop = std::move(*stop_);
    stop_.reset();
    stop();
  }
  if (ifname_.empty()) return {};
  const std::string ifname = std::exchange(ifname_, {});
  return guard_->clean(base::Context::background(), ifname);
}

}  // namespace systemdns
