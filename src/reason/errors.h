// The kinds of failure an operating-system step can end with.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace reason {

// The system or the other side declined, as opposed to failing.
struct Refused {
  std::string reason;  // e.g. "held", "false", "left=3"
};

// An error whose text is "refused " + reason.
base::Error refused(std::string reason);

// A system error code: a Win32 code, or a COM result code (top bit set).
struct SystemCode {
  std::uint32_t value;
};

// An error carrying `code`, with `message` as its text.
base::Error systemError(std::uint32_t code, std::string message);

// The outcome word of a step's error: "ok", "timeout", "canceled",
// "refused R", "error hr:0xXXXXXXXX" or "error win32:N".
std::string outcome(const base::Error& err);

}  // namespace reason
