// The DNS client: a query that bypasses the resolver cache, and the cache's
// flush. Both procedures are looked up at run time; their absence is an error.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wincall {

// The IPv4 addresses of the A records for `name`, in the answer's order.
// A failed call or a non-zero query status is an error with that code.
base::Result<std::vector<boost::asio::ip::address_v4>> query(std::string_view name);

// Empties the resolver cache; false without a system code is refused "false".
base::Error flush();

}  // namespace wincall
