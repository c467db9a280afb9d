#include "netstack/core.h"

#include <chrono>
#include <cstdlib>

#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/timeouts.h"
#include "wg/bind.h"

namespace netstack::detail {

namespace {
// Loopback deliveries per job before the rest is left to a later job, so that
// two sockets of one stack talking to each other cannot starve the others.
constexpr int kLoopRounds = 64;
// The longest sleep between timer checks when lwIP has no timeout pending.
constexpr std::chrono::milliseconds kIdleTick{1000};
}  // namespace

Core& Core::get() {
  // Never destroyed: lwIP's globals cannot be reset, and jobs may still be in
  // flight while the process exits.
  static Core* core = new Core();
  return *core;
}

Core::Core() : work_(io_.get_executor()), timer_(io_) {
  thread_ = std::thread([this] {
    onCoreThread_ = true;
    io_.run();
  });
  post([this] {
    lwip_init();
    armTimer();
  });
  // Jobs may still be queued when the process exits (closes posted by the
  // destructors of sockets); they must not run while static objects they use
  // are destroyed. The errors they hand out are made first, so that they are
  // destroyed after this handler has stopped the thread.
  (void)base::closedError();
  std::atexit([] { get().stopAtExit(); });
}

void Core::stopAtExit() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void Core::afterJob() {
  for (int round = 0; round < kLoopRounds; ++round) {
    bool pending = false;
    struct netif* n;
    NETIF_FOREACH(n) pending = pending || n->loop_first != nullptr;
    if (!pending) break;
    netif_poll_all();
  }
  struct netif* n;
  NETIF_FOREACH(n) {
    if (n->loop_first != nullptr) {
      asio::post(io_, [this] { afterJob(); });
      break;
    }
  }
  // A job may have added a timeout due before the armed one.
  u32_t next = sys_timeouts_sleeptime();
  if (next != SYS_TIMEOUTS_SLEEPTIME_INFINITE &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(next) < timer_.expiry()) {
    armTimer();
  }
}

void Core::armTimer() {
  u32_t next = sys_timeouts_sleeptime();
  auto wait = next == SYS_TIMEOUTS_SLEEPTIME_INFINITE
                  ? kIdleTick
                  : std::min<std::chrono::milliseconds>(std::chrono::milliseconds(next), kIdleTick);
  timer_.expires_after(wait);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed earlier
    sys_check_timeouts();
    afterJob();
    armTimer();
  });
}

}  // namespace netstack::detail
