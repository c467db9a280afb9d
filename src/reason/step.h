// Steps: operating-system calls that take a context and return an error,
// run under a time limit on a task of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"

namespace reason {

using Step = std::function<base::Error(const base::Context&)>;

// One result handed from the task that runs a step to whoever waits for it.
class ResultSlot {
 public:
  // Only the first result counts.
  void set(base::Error err);
  [[nodiscard]] std::optional<base::Error> get() const;

  // Waits for the first of the result and the end of `ctx`: the result, or
  // nullopt when the context ended first.
  [[nodiscard]] std::optional<base::Error> await(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> value_;
  mutable std::vector<base::Event> waiters_;  // raised when the result arrives
};

// Runs `step` on a task of its own with a context that ends after `limit`
// (or with `ctx`) and waits for the first of its result and that end. A step
// that overruns is not stopped; its late result is dropped.
base::Error within(const base::Context& ctx, std::chrono::milliseconds limit, Step step);

}  // namespace reason
