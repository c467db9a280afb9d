#include "base/testing/async.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace basetest {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void abortTimedOut(std::chrono::milliseconds limit) {
  std::fflush(stdout);
  std::fprintf(stderr, "coroutine did not finish within %lld ms\n",
               static_cast<long long>(limit.count()));
  std::abort();
}

}  // namespace basetest
