// The ways of running whose work lives in subsystems not part of this build
// yet: each checks what it can and reports its failure in its own terms.
#include <boost/asio/ip/address.hpp>

#include "base/quote.h"
#include "entry/flags.h"
#include "entry/program.h"

namespace entry {

int runLineProtocol(const Flags& flags) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(flags.address, ec);
  if (ec || !addr.is_v4()) {
    complain("-address must be IPv4: " + base::quote(flags.address));
    return 2;
  }
  complain("netstack: the user-space network stack is not available in this build");
  return 1;
}

int runCleanupDNS() {
  complain("dns_failed: the operating-system DNS configuration is not available in this build");
  return 1;
}

int runRemoveDriver() {
  complain("driver_failed: the interface driver is not available in this build");
  return 1;
}

}  // namespace entry
