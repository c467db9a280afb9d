// The resolver operations of resolver.h with the DNS client's procedure given
// by the caller: resolver_win.cpp looks it up in dnsapi.dll, the tests under
// Wine hand in doubles (Wine's own are stubs). Windows only, private to
// wincall.
#pragma once

// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on

#include <boost/asio/ip/address_v4.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "wincall/dns_query_win.h"

namespace wincall {

// BOOL WINAPI DnsFlushResolverCache(void): undocumented, exported by
// dnsapi.dll since Windows 2000.
using FlushProc = BOOL(WINAPI*)();

base::Result<std::vector<boost::asio::ip::address_v4>> queryWith(DnsQueryExProc proc,
                                                                 std::string_view name);
base::Error flushWith(FlushProc proc);

}  // namespace wincall
