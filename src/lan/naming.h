// The label and domain rules that every name entering the node is checked by.
#pragma once

#include <string>
#include <string_view>

namespace lan {

// Longest domain accepted, in bytes.
inline constexpr std::size_t kMaxDomainBytes = 125;

// 1 to 63 of a-z, 0-9 and '-', starting and ending with a letter or digit.
// Upper case is not accepted: names are not folded before the check.
bool isLabel(std::string_view s);

// At most 125 bytes, not an IP address literal, and every dot-separated part a label.
bool isDomain(std::string_view s);

// ASCII upper case to lower case, other bytes unchanged: how names asked
// for are matched against the names built.
std::string lowerASCII(std::string_view s);

// A member's fully qualified name: label.subnet.domain, unchanged otherwise.
std::string fqdn(std::string_view label, std::string_view subnet, std::string_view domain);

}  // namespace lan
