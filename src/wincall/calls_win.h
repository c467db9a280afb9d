// What every Windows call of this library shares: texts across the UTF-16
// boundary, failures as system-code errors, and procedures looked up at run
// time in a system library (Wine lacks several that Windows has, and a static
// import of a missing one aborts the process at its first call).
//
// Windows only; used by wincall and by the Windows files of system (the
// driver's errors). Nothing here keeps state between calls.
#pragma once

// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace wincall {

// Codes this library reports where Windows itself gives none.
inline constexpr std::uint32_t kNotEnoughMemory = 8;    // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// The UTF-16 form of a UTF-8 text. A text holding a NUL character fails with
// kInvalidParameter (Windows would silently cut it short there); invalid
// UTF-8 fails with the conversion's code.
base::Result<std::wstring> wide(std::string_view text);

// The UTF-8 form of a UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// `call` failed with the Win32 code or COM result `code`: an error that
// carries the code unchanged, with the text "call: " and the system's message.
base::Error failure(std::string_view call, std::uint32_t code);

// A library of the system folder, loaded for the holder's life.
class SystemLibrary {
 public:
  // Loads `name` from the system folder only.
  static base::Result<SystemLibrary> create(std::string_view name);

  SystemLibrary(SystemLibrary&& other) noexcept;
  SystemLibrary& operator=(SystemLibrary&&) = delete;
  ~SystemLibrary();

  // The procedure `name` as the function type Proc; its absence is an error
  // that names it. Valid while this holder lives.
  template <class Proc>
  base::Result<Proc> procedure(const char* name) const {
    auto found = address(name);
    if (!found) return found.error();
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(*found));
  }

 private:
  SystemLibrary(HMODULE module, std::string name) : module_(module), name_(std::move(name)) {}
  base::Result<FARPROC> address(const char* name) const;

  HMODULE module_;
  std::string name_;
};

}  // namespace wincall
