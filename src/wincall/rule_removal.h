// Removal of the node's firewall rules, written against a small view of the
// firewall's rule collection so that it runs, and is tested, on any platform;
// firewall_win.cpp adapts the Windows Firewall's COM objects to it.
//
// removeRules(collection, N, F):
//   1. enumerate the collection one item at a time; an item that is not an
//      object fails with refused "variant";
//   2. count the rules named exactly N (letter case counts) and release them;
//      keep aside the rules named exactly F that are bound to interfaces;
//      release every other rule at once;
//   3. rename the rules kept aside to N;
//   4. Remove N once per counted or renamed rule; kNothingLeft ends the loop
//      without error (a removal may have taken more than one rule).
// The first failure ends the operation with its error.
//
// Ownership: every object the view hands out is owned by its unique_ptr, and
// destroying it releases the object; so everything is released on every way
// out, the rules kept aside last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace wincall {

// Remove's result when no rule of the name is left (HRESULT of
// ERROR_FILE_NOT_FOUND).
inline constexpr std::uint32_t kNothingLeft = 0x80070002;

class FirewallRule {
 public:
  virtual ~FirewallRule() = default;
  virtual base::Result<std::string> name() = 0;
  // True when the rule's interface list is a non-empty array; anything else,
  // a failed read included, counts as bound to no interface (all of them).
  virtual bool boundToInterfaces() = 0;
  virtual base::Error rename(std::string_view name) = 0;
};

// One item of the enumeration, before it is known to be a rule.
class EnumeratedItem {
 public:
  virtual ~EnumeratedItem() = default;
  virtual bool isObject() const = 0;
  // The rule interface of an object item.
  virtual base::Result<std::unique_ptr<FirewallRule>> rule() = 0;
};

class RuleEnumeration {
 public:
  virtual ~RuleEnumeration() = default;
  // The next item; nullptr after the last.
  virtual base::Result<std::unique_ptr<EnumeratedItem>> next() = 0;
};

class RuleCollection {
 public:
  virtual ~RuleCollection() = default;
  virtual base::Result<std::unique_ptr<RuleEnumeration>> enumerate() = 0;
  // Removes a rule named `name`.
  virtual base::Error remove(std::string_view name) = 0;
};

base::Error removeRules(RuleCollection& collection, std::string_view name,
                        std::string_view formerName);

}  // namespace wincall
