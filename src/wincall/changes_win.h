// The change watch of changes.h with the procedures given by the caller:
// changes_win.cpp looks them up in iphlpapi.dll, the tests under Wine hand in
// doubles. Windows only, private to wincall.
#pragma once

// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <netioapi.h>
// clang-format on

#include "wincall/changes.h"

namespace wincall {

// The documented signatures; their results are Win32 codes.
using NotifyAddressProc = DWORD(WINAPI*)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID,
                                         BOOLEAN, HANDLE*);
using NotifyRouteProc = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID, BOOLEAN,
                                       HANDLE*);
using CancelNotifyProc = DWORD(WINAPI*)(HANDLE);

struct ChangeProcs {
  NotifyAddressProc address = nullptr;
  NotifyRouteProc route = nullptr;
  CancelNotifyProc cancel = nullptr;
};

// IPv4 only, without the initial notification. When the second registration
// fails, the first is cancelled before the error comes back.
base::Result<std::unique_ptr<ChangeWatch>> watchChangesWith(const ChangeProcs& procs,
                                                            std::function<void()> onChange);

}  // namespace wincall
