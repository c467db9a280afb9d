// The IP Helper operations of iphelper.h with the procedures given by the
// caller: iphelper_win.cpp looks them up in iphlpapi.dll, the tests under
// Wine (which lacks them) hand in doubles. Windows only, private to wincall.
#pragma once

#include "wincall/iphelper.h"

namespace wincall {

// The documented signatures; their results are Win32 codes.
using InitializeUnicastEntryProc = VOID(WINAPI*)(MIB_UNICASTIPADDRESS_ROW*);
using CreateUnicastEntryProc = DWORD(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*);
using GetInterfaceEntryProc = DWORD(WINAPI*)(MIB_IPINTERFACE_ROW*);
using SetInterfaceEntryProc = DWORD(WINAPI*)(MIB_IPINTERFACE_ROW*);

// A prefix length outside 0 to 32 fails with kInvalidParameter before any
// call: the row's field is a byte, and a cut value would set another prefix.
base::Error addAddressWith(InitializeUnicastEntryProc initialize, CreateUnicastEntryProc create,
                           std::uint64_t luid, boost::asio::ip::address_v4 address,
                           int prefixLength);
base::Result<MIB_IPINTERFACE_ROW> ipv4InterfaceWith(GetInterfaceEntryProc get, std::uint64_t luid);
base::Error setIpv4InterfaceWith(SetInterfaceEntryProc set, MIB_IPINTERFACE_ROW row);

}  // namespace wincall
