// The firewall operations of firewall.h on objects the caller gives, inside
// the caller's apartment: firewall_win.cpp opens the policy's collection and
// makes the rule, the tests under Wine hand in objects of their own (Wine's
// collection cannot be enumerated, and its rules keep nothing). Windows only,
// private to wincall; compiled with CINTERFACE, as com_win.h says.
#pragma once

#include <string_view>

#include "base/error.h"
#include "wincall/com_win.h"

namespace wincall {

// Sets the seven properties of the node's rule on `rule`, in order, and adds
// it to `rules`.
base::Error addRule(INetFwRules* rules, INetFwRule* rule, std::string_view ruleName,
                    std::string_view interfaceName);

// removeRules (rule_removal.h) over `rules`.
base::Error removeFrom(INetFwRules* rules, std::string_view ruleName, std::string_view formerName);

}  // namespace wincall
