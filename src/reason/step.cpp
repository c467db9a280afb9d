#include "reason/step.h"

#include <thread>

namespace reason {

void ResultSlot::set(base::Error err) {
  std::vector<base::Event> waiters;
  {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(err);
    waiters.swap(waiters_);
  }
  for (const auto& w : waiters) w.raise();
}

std::optional<base::Error> ResultSlot::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::optional<base::Error> ResultSlot::await(const base::Context& ctx) const {
  base::Event either;
  {
    std::lock_guard lock(mu_);
    if (value_) return value_;
    waiters_.push_back(either);
  }
  auto onEnd = ctx.onEnd([either] { either.raise(); });
  either.blockingWait();
  return get();
}

base::Error within(const base::Context& ctx, std::chrono::milliseconds limit, Step step) {
  auto limited = base::Context::withTimeout(ctx, limit);
  auto slot = std::make_shared<ResultSlot>();
  std::thread([limited, slot, step = std::move(step)] { slot->set(step(limited)); }).detach();
  auto result = slot->await(limited);
  limited.cancel();
  if (result) return *result;
  return limited.err();
}

}  // namespace reason
