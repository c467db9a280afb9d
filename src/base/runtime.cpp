#include "base/runtime.h"

namespace base {

Runtime::Runtime(unsigned threads) : work_(io_.get_executor()) {
  if (threads == 0) threads = kDefaultThreads;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace base
