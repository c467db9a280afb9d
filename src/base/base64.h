// The three base64 forms the system uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;

// Unpadded base64url (RFC 4648 URL-safe alphabet, no "=").
std::string encodeBase64URL(std::span<const std::uint8_t> data);

// Plain unpadded base64url decoding: unused trailing bits are ignored.
Result<Bytes> decodeBase64URL(std::string_view text);

// Strict unpadded base64url (`unb64`): decodes, and encoding the bytes again
// must give exactly `text`, so non-zero unused bits and padding are refused.
Result<Bytes> unb64(std::string_view text);

// Standard base64 with padding.
std::string encodeBase64(std::span<const std::uint8_t> data);
Result<Bytes> decodeBase64(std::string_view text);

}  // namespace base
