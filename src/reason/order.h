// A first-in-first-out line for operations that must not overlap across the
// process (adapter creation and removal, firewall changes).
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "base/event.h"
#include "reason/step.h"

namespace reason {

class Order {
 public:
  using Operation = std::function<base::Error()>;

  // Queues `op` behind every operation queued before it and returns the
  // procedure that waits for its result. An operation whose caller stops
  // waiting still runs in its turn; its result is then dropped. With `ctx`
  // already ended nothing is queued and the wait gives ctx's error.
  Step then(const base::Context& ctx, Operation op);

 private:
  std::mutex mu_;
  std::optional<base::Event> tail_;  // raised when the newest queued operation has finished
};

}  // namespace reason
