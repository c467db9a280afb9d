// The fixed text rules of the control package: invite codes, DIDs, subnet names.
#pragma once

#include <string>
#include <string_view>

namespace control {

struct NormalizedCode {
  std::string code;
  bool valid = false;
};

// Drops hyphens, white space and a leading "orna:" (any case); the code is
// valid when "3" and exactly seven more digits remain.
NormalizedCode normalizeCode(std::string_view typed);

// "did:orna:" followed by one or more base58 characters.
bool isDID(std::string_view s);

// A DNS label: 1 to 63 of a-z, 0-9 and '-', not starting or ending with '-'.
bool isSubnetName(std::string_view s);

// Number of Unicode code points (invalid bytes count one each).
std::size_t codePoints(std::string_view s);

}  // namespace control
