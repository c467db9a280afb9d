/*
 * Removes firewall rules in two stages over the caller's collection: find reads the names and
 * sorts the matches into Found, then removeRules renames the former ones and removes by name. The
 * enumeration is released when find returns, before the collection is first changed.
 */
#include "wincall/rule_removal.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "reason/errors.h"

namespace wincall {
namespace {

// The rules to take away: how many are named N already, and the rules of
// the former name to rename first.
struct Found {
  std::size_t current = 0;
  std::vector<std::unique_ptr<FirewallRule>> formerBound;
};

base::Error find(RuleCollection& collection, std::string_view name, std::string_view formerName,
                 Found& found) {
  auto enumeration = collection.enumerate();
  if (!enumeration) return enumeration.error();
  for (;;) {
    auto item = (*enumeration)->next();
    if (!item) return item.error();
    if (!*item) return {};
    if (!(*item)->isObject()) return reason::refused("variant");
    auto rule = (*item)->rule();
    if (!rule) return rule.error();
    auto ruleName = (*rule)->name();
    if (!ruleName) return ruleName.error();
    // The current name is tested first, so when both names are equal a rule is counted here and
    // not also kept aside.
    if (*ruleName == name) {
      ++found.current;
    } else if (*ruleName == formerName && (*rule)->boundToInterfaces()) {
      found.formerBound.push_back(std::move(*rule));
    }
  }
}

}  // namespace

base::Error removeRules(RuleCollection& collection, std::string_view name,
                        std::string_view formerName) {
  Found found;
  if (auto err = find(collection, name, formerName, found)) return err;
  for (const auto& rule : found.formerBound) {
    if (auto err = rule->rename(name)) return err;
  }
  // A renamed rule now answers to `name` as well, so one current and two former rules need 1 + 2 =
  // 3 calls.
  const std::size_t removals = found.current + found.formerBound.size();
  for (std::size_t i = 0; i < removals; ++i) {
    base::Error err = collection.remove(name);
    if (!err) continue;
    const auto* code = err.as<reason::SystemCode>();
    if (code && code->value == kNothingLeft) return {};
    return err;
  }
  return {};
}

}  // namespace wincall
