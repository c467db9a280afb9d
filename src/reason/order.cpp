#include "reason/order.h"

#include <exception>
#include <thread>

namespace reason {

Step Order::then(const base::Context& ctx, Operation op) {
  if (ctx.ended()) {
    return [err = ctx.err()](const base::Context&) { return err; };
  }
  base::Event finished;
  std::optional<base::Event> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(tail_, finished);
  }
  auto slot = std::make_shared<ResultSlot>();
  std::thread([previous, finished, slot, op = std::move(op)] {
    if (previous) previous->blockingWait();
    try {
      slot->set(op());
    } catch (const std::exception& e) {
      slot->set(base::Error(std::string("operation failed: ") + e.what()));
    }
    finished.raise();  // whatever happened, the next operation may go
  }).detach();
  return [slot](const base::Context& waitCtx) -> base::Error {
    if (auto result = slot->await(waitCtx)) return *result;
    return waitCtx.err();
  };
}

}  // namespace reason
