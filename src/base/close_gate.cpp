#include "base/close_gate.h"

namespace base {

bool CloseGate::enter() {
  if ((users_.fetch_add(1, std::memory_order_acq_rel) & kClosing) == 0) return true;
  leave();
  return false;
}

void CloseGate::leave() {
  if (users_.fetch_sub(1, std::memory_order_acq_rel) == (kClosing | 1)) {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
}

void CloseGate::close(const std::function<void()>& closeStep) {
  std::unique_lock lock(mu_);
  if (closing_) {
    changed_.wait(lock, [this] { return closed_; });
    return;
  }
  closing_ = true;
  users_.fetch_or(kClosing, std::memory_order_acq_rel);
  changed_.wait(lock, [this] { return (users_.load(std::memory_order_acquire) & ~kClosing) == 0; });
  lock.unlock();
  closeStep();
  lock.lock();
  closed_ = true;
  changed_.notify_all();
}

}  // namespace base
