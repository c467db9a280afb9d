// The Name Resolution Policy Table: one registry sub-key per rule under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig.
// Errors carry the Win32 code (reason::SystemCode) unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wincall {

// One rule as listed: its key's name, its DisplayName and Comment values
// (empty when missing or not text).
struct Rule {
  std::string key;
  std::string title;
  std::string note;
};

// What a listing found before it ended, and the failure that ended it.
struct RuleListing {
  std::vector<Rule> rules;
  base::Error err;
};

// Creates or opens the rule's key and writes Version, ConfigOptions,
// GenericDNSServers, DisplayName and Name (one entry: `nameSpace`), in that
// order; other values of an existing key stay.
base::Error writeRule(std::string_view key, std::string_view nameSpace, std::string_view server,
                      std::string_view displayName);

// Every rule in the registry's order; none and no error without the base key.
RuleListing rules();

// A key that does not exist counts as deleted.
base::Error deleteRule(std::string_view key);

}  // namespace wincall
