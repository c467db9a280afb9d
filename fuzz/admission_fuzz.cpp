// Parses arbitrary bytes as an admission; whatever parses is checked, turned
// into device configuration text and a relay hello, which must be valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "control/admission.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = control::parseAdmission(text);
  if (!a) return 0;
  const std::uint8_t key[32] = {1};
  (void)a->check(key, a->subnet.name);
  check(base::json::parse(a->hello()).ok());
  const std::string uapi = control::uapi(key, a->peers);
  check(uapi.rfind("private_key=", 0) == 0);
  return 0;
}
