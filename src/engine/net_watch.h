// Word from the operating system that the host's IPv4 addresses, links or
// routes may have changed: rtnetlink's notifications on Linux, IP Helper's
// (through wincall) on Windows. Nothing is parsed here; whoever is told
// looks at what it cares about itself, so a burst of news, or news of
// something else, costs a look and no more.
#pragma once

#include <functional>
#include <memory>

#include "base/asio.h"
#include "base/result.h"

namespace engine {

class NetWatch {
 public:
  // Calls `onChange` on `ex` after each piece of news, from now until the
  // watch is destroyed.
  static base::Result<std::unique_ptr<NetWatch>> create(asio::any_io_executor ex,
                                                        std::function<void()> onChange);
  virtual ~NetWatch() = default;
};

}  // namespace engine
