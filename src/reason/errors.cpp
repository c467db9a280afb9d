#include "reason/errors.h"

#include <cstdio>

#include "base/context.h"

namespace reason {

namespace {
// What an error that is not a system error code is reported as.
constexpr std::uint32_t kInternalError = 1359;  // ERROR_INTERNAL_ERROR
}  // namespace

base::Error refused(std::string reason) {
  std::string text = "refused " + reason;
  return base::Error::withPayload(std::move(text), Refused{std::move(reason)});
}

base::Error systemError(std::uint32_t code, std::string message) {
  return base::Error::withPayload(std::move(message), SystemCode{code});
}

std::string outcome(const base::Error& err) {
  if (!err) return "ok";
  if (err.is(base::deadlineExceededError())) return "timeout";
  if (err.is(base::canceledError())) return "canceled";
  if (const auto* r = err.as<Refused>()) return "refused " + r->reason;
  char buf[32];
  const auto* code = err.as<SystemCode>();
  if (code && (code->value & 0x80000000u)) {
    std::snprintf(buf, sizeof buf, "error hr:0x%08X", static_cast<unsigned>(code->value));
  } else {
    std::snprintf(buf, sizeof buf, "error win32:%u",
                  static_cast<unsigned>(code ? code->value : kInternalError));
  }
  return buf;
}

}  // namespace reason
