// A WireGuard key, which every subsystem names a node by: 32 bytes; on the
// host API and the control protocol 43 characters of unpadded base64url, in
// WireGuard configuration text 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::uint8_t, kKeySize>;

}  // namespace base
