// The Wintun driver library's exports as this program calls them: our own
// declarations of the few types and function types used, shared by the
// loader and the test stand-in. Windows only.
#pragma once

// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <netioapi.h>
// clang-format on

namespace sys {

struct WintunAdapter;
struct WintunSession;
using WintunAdapterHandle = WintunAdapter*;
using WintunSessionHandle = WintunSession*;

// The level of a log message: 0 information, 1 warning, 2 error.
using WintunLoggerLevel = int;
using WintunLoggerCallback = void(WINAPI*)(WintunLoggerLevel level, DWORD64 timestamp,
                                           LPCWSTR message);

// Each fails with NULL or FALSE and the system code in GetLastError().
using WintunCreateAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType,
                                                           const GUID* requestedGuid);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapterHandle adapter);
using WintunDeleteDriverFn = BOOL(WINAPI*)();
using WintunGetAdapterLuidFn = void(WINAPI*)(WintunAdapterHandle adapter, NET_LUID* luid);
using WintunSetLoggerFn = void(WINAPI*)(WintunLoggerCallback logger);
using WintunStartSessionFn = WintunSessionHandle(WINAPI*)(WintunAdapterHandle adapter,
                                                          DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WintunSessionHandle session);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WintunSessionHandle session);
// NULL with ERROR_NO_MORE_ITEMS when no packet waits, ERROR_HANDLE_EOF once
// the adapter is gone.
using WintunReceivePacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD* packetSize);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);
// NULL with ERROR_BUFFER_OVERFLOW when the ring has no room.
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD packetSize);
using WintunSendPacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);

}  // namespace sys
