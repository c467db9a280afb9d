// SHA-256, HMAC-SHA-256 and secure random bytes for path messages and the
// relay's UDP messages.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace engine {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Equal lengths and equal bytes, in time that does not depend on the bytes.
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
void randomFill(std::span<std::uint8_t> out);

}  // namespace engine
