// IP Helper's change notifications of IPv4 unicast addresses and routes
// (NotifyUnicastIpAddressChange, NotifyRouteChange2), looked up at run time.
// `onChange` runs on a thread of the system's after each notification until
// the watch is destroyed: the destructor cancels both (CancelMibChangeNotify2,
// which waits for a callback under way), and from its return on nothing is
// called. Windows only.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace wincall {

class ChangeWatch {
 public:
  static base::Result<std::unique_ptr<ChangeWatch>> create(std::function<void()> onChange);
  virtual ~ChangeWatch() = default;
};

}  // namespace wincall
