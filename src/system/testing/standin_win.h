// Test-only: what the stand-in DLLs (wintun.dll, iphlpapi.dll, dnsapi.dll)
// share. Each is set up by the test through the environment, read at every
// call (the test may change it at run time):
//   BRISEL_STANDIN_LOG    file that every stand-in appends its call lines to,
//                         one WriteFile each, so that several stand-ins (and
//                         processes) give one record in call order
//   BRISEL_WINTUN_MARKER  file that exists while the stand-in adapter is open,
//                         holding a text that differs for every adapter made
#pragma once

// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
// clang-format on

#include <cstdint>
#include <string>

namespace sys::standin {

// The one adapter's locally unique identifier.
inline constexpr std::uint64_t kAdapterLuid = 0x0006000001000000ull;

// The process's environment as Windows keeps it.
inline std::string env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// Appends `line` and a line feed to the log, if there is one. Opened for
// appending only, so lines from several writers never overlap.
inline void record(const std::string& line) {
  const std::string path = env("BRISEL_STANDIN_LOG");
  if (path.empty()) return;
  const HANDLE file =
      CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// The open adapter's text from the marker; empty while there is none.
inline std::string openAdapter() {
  const std::string path = env("BRISEL_WINTUN_MARKER");
  if (path.empty()) return {};
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char text[128];
  DWORD n = 0;
  const BOOL read = ReadFile(file, text, sizeof text, &n, nullptr);
  CloseHandle(file);
  return read && n > 0 ? std::string(text, n) : std::string("open");
}

}  // namespace sys::standin
