/*
 * Converts text between UTF-8 and UTF-16, turns system codes into errors with readable messages,
 * and keeps a system library loaded while its holder lives. Both conversions call Windows twice,
 * first for the length and then to fill a buffer of that size. The other functions report through
 * failure(), which itself relies on narrow(); narrow() therefore returns empty text when it fails
 * instead of an error.
 */
#include "wincall/calls_win.h"

#include <cstdio>
#include <utility>

#include "reason/errors.h"

namespace wincall {

base::Result<std::wstring> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return failure("MultiByteToWideChar (text holds a NUL character)", kInvalidParameter);
  }
  // MultiByteToWideChar treats a length of 0 as an invalid parameter, so empty text is answered
  // here.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  // The explicit size means no terminator is counted: a two-byte "é" gives n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return failure("MultiByteToWideChar", GetLastError());
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n) != n) {
    return failure("MultiByteToWideChar", GetLastError());
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

base::Error failure(std::string_view call, std::uint32_t code) {
  wchar_t buf[512];
  // Inserts are ignored because there are no arguments for placeholders such as %1. n is 0 when
  // the system has no text for the code, which leads to the fallback below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  std::string message = narrow(std::wstring_view(buf, n));
  // "Access is denied. " becomes "Access is denied", so the message can sit inside a longer text.
  while (!message.empty() && (message.back() == ' ' || message.back() == '\r' ||
                              message.back() == '\n' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) {
    char fallback[32];
    // The top bit marks a failed COM result, which is usually written in hex: 0x80010106 gives
    // "result 0x80010106", while 1234 gives "error 1234".
    std::snprintf(fallback, sizeof fallback, (code & 0x80000000u) ? "result 0x%08X" : "error %u",
                  static_cast<unsigned>(code));
    message = fallback;
  }
  return reason::systemError(code, std::string(call) + ": " + message);
}

base::Result<SystemLibrary> SystemLibrary::create(std::string_view name) {
  auto wideName = wide(name);
  if (!wideName) return wideName.error();
  const HMODULE module = LoadLibraryExW(wideName->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return failure("LoadLibraryEx " + std::string(name), GetLastError());
  return SystemLibrary(module, std::string(name));
}

// The source is left with a null module, so its destructor frees nothing and each load is matched
// by one FreeLibrary.
SystemLibrary::SystemLibrary(SystemLibrary&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), name_(std::move(other.name_)) {}

SystemLibrary::~SystemLibrary() {
  if (module_) FreeLibrary(module_);
}

base::Result<FARPROC> SystemLibrary::address(const char* name) const {
  if (const FARPROC found = GetProcAddress(module_, name)) return found;
  return failure("no procedure " + std::string(name) + " in " + name_, GetLastError());
}

}  // namespace wincall
