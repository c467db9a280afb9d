// The IP Helper rows of an interface, by its locally unique identifier. The
// procedures are looked up at run time (Wine lacks several); their absence is
// an error (127, naming the procedure), never a crash. Windows only.
#pragma once

// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <netioapi.h>
// clang-format on

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace wincall {

// Adds `address`/`prefixLength` to the interface as a preferred address that
// never expires.
base::Error addAddress(std::uint64_t luid, boost::asio::ip::address_v4 address, int prefixLength);

// The interface's IPv4 row.
base::Result<MIB_IPINTERFACE_ROW> ipv4Interface(std::uint64_t luid);

// Writes `row` back with its site prefix length cleared.
base::Error setIpv4Interface(MIB_IPINTERFACE_ROW row);

}  // namespace wincall
