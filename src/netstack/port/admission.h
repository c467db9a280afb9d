// Caps on the TCP connections of one stack (netstack/limits.h), counted over
// lwIP's active pcbs: the connections with a local address are that stack's.
#pragma once

#include "lwip/ip_addr.h"

namespace netstack::detail {

// Whether the stack at `local` may open one more connection of its own.
bool roomToDial(const ip_addr_t& local);

}  // namespace netstack::detail
