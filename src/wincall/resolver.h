// The DNS client: a query that bypasses the resolver cache, and the cache's
// flush. Both procedures are looked up at run time; their absence is an error.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wincall {

// The IPv4 addresses of the A records for `name`, in the answer's order,
// asked of the servers directly (the resolver cache is bypassed). A failed
// call or a non-zero query status is an error with that code; Wine's
// DnsQueryEx is a stub that fails with 9004.
base::Result<std::vector<boost::asio::ip::address_v4>> query(std::string_view name);

// Empties the resolver cache; false without a system code is refused "false".
// Wine's flush returns nothing (a VOID stub), so its result there is whatever
// the stub left in the return register: "ok" under Wine 8 on our machines.
base::Error flush();

}  // namespace wincall
