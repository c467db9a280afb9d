// Helper for the DNS cleanup mode's tests under Wine: holds the system-wide
// DNS mutex the way a running system-mode node does.
//
//   dns_holder <ready file> <release file> <max ms> release|abandon
//       takes "Global\OrnaNetDNS", creates the ready file, and keeps the
//       mutex until the release file exists or the time is up; then releases
//       it, or ends without releasing (the mutex is then abandoned).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fputs("usage: dns_holder <ready file> <release file> <max ms> release|abandon\n", stderr);
    return 2;
  }
  const std::wstring mode = argv[4];
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\OrnaNetDNS");
  if (!mutex) return 91;
  const DWORD taken = WaitForSingleObject(mutex, 0);
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return 92;
  const HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 93;
  CloseHandle(ready);
  const ULONGLONG end = GetTickCount64() + std::wcstoull(argv[3], nullptr, 10);
  while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < end) {
    Sleep(20);
  }
  if (mode == L"abandon") ExitProcess(0);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}
