// The Wintun driver library, loaded on first use from the program's own
// folder or the system folder only, and the Windows implementations of the
// driver and IP Helper interfaces. Windows only.
//
// Locking: loading is guarded by a lock of its own; the loaded table never
// changes and is read without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "system/driver.h"
#include "system/wintun_abi_win.h"

namespace sys {

// The exports used, resolved once.
struct WintunApi {
  WintunCreateAdapterFn createAdapter;
  WintunCloseAdapterFn closeAdapter;
  WintunDeleteDriverFn deleteDriver;
  WintunGetAdapterLuidFn getAdapterLuid;
  WintunSetLoggerFn setLogger;
  WintunStartSessionFn startSession;
  WintunEndSessionFn endSession;
  WintunGetReadWaitEventFn getReadWaitEvent;
  WintunReceivePacketFn receivePacket;
  WintunReleaseReceivePacketFn releaseReceivePacket;
  WintunAllocateSendPacketFn allocateSendPacket;
  WintunSendPacketFn sendPacket;
};

// The library's exports, loading it (and setting its logger) at the first
// call that succeeds. A missing file fails with its system code (126), a
// missing export with 127; a later call tries again.
base::Result<const WintunApi*> wintunApi();

// An error carrying the system code `code`: "<what>: error <code>: <text>".
base::Error win32Error(const std::string& what, std::uint32_t code);

// The driver through the library.
std::shared_ptr<Driver> wintunDriver();

// The IP Helper rows through wincall.
std::shared_ptr<IpHelper> windowsIpHelper();

}  // namespace sys
