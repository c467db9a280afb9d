// The rule operations of nrpt.h on a base path of the caller's choosing, so
// that tests under Wine can keep to a registry path of their own. Windows
// only, private to wincall.
#pragma once

#include <string_view>

#include "wincall/nrpt.h"

namespace wincall {

// Where Windows keeps the policy table, below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kPolicyPath =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

// A rule key is one sub-key: an empty key, or one holding a backslash, would
// reach the base key itself or a key below another; both fail with
// kInvalidParameter before anything is touched.
base::Error writeRuleAt(std::string_view base, std::string_view key, std::string_view nameSpace,
                        std::string_view server, std::string_view displayName);
RuleListing rulesAt(std::string_view base);
base::Error deleteRuleAt(std::string_view base, std::string_view key);

}  // namespace wincall
