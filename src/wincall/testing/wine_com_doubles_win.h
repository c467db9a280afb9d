// Doubles of the firewall's COM objects for wincall_wine_test: a rule, an
// object that is no rule, and a rule collection whose enumeration hands them
// out. Their tables are COM's C declarations (CINTERFACE), filled with what
// the firewall calls use; they record those calls and count references, so a
// check can see that everything handed out came back. Test-only.
#pragma once

#include <string>
#include <vector>

#include "wincall/com_win.h"

namespace wincall {

class RuleDouble {
 public:
  // `bound`: get_Interfaces gives a list of one interface name, else nothing.
  RuleDouble(std::wstring name, bool bound);
  RuleDouble(const RuleDouble&) = delete;
  RuleDouble& operator=(const RuleDouble&) = delete;

  INetFwRule* get() { return &object_.iface; }
  // References beyond the one the test holds.
  ULONG extraRefs() const { return refs_ - 1; }

  std::wstring name;
  bool bound;
  std::vector<std::string> calls;  // "put_Name Orna Net", "put_Protocol 256", ...
  std::string failing;             // the put that fails with E_ACCESSDENIED

 private:
  friend struct RuleTable;
  struct Object {
    INetFwRule iface;
    RuleDouble* self;
  } object_;
  ULONG refs_ = 1;
};

// An object with IDispatch but no rule interface.
class PlainDouble {
 public:
  PlainDouble();
  IDispatch* get() { return &object_.iface; }
  ULONG extraRefs() const { return refs_ - 1; }

 private:
  friend struct PlainTable;
  struct Object {
    IDispatch iface;
    PlainDouble* self;
  } object_;
  ULONG refs_ = 1;
};

class RulesDouble {
 public:
  RulesDouble();
  RulesDouble(const RulesDouble&) = delete;
  RulesDouble& operator=(const RulesDouble&) = delete;

  // Items in enumeration order.
  void add(RuleDouble& rule) { items_.push_back(Item{&rule, nullptr}); }
  void add(PlainDouble& object) { items_.push_back(Item{nullptr, &object}); }
  void addText() { items_.push_back(Item{}); }  // a string variant

  INetFwRules* get() { return &object_.iface; }
  ULONG extraRefs() const { return refs_ - 1; }
  // The rules still in the collection, by name.
  std::vector<std::wstring> names() const;

  std::vector<std::wstring> removals;  // names given to Remove
  std::vector<std::string> added;      // names of the rules given to Add
  int liveEnumerations = 0;

 private:
  friend struct RulesTable;
  friend struct EnumTable;
  struct Item {
    RuleDouble* rule = nullptr;
    PlainDouble* plain = nullptr;
  };
  struct Object {
    INetFwRules iface;
    RulesDouble* self;
  } object_;
  ULONG refs_ = 1;
  std::vector<Item> items_;
};

}  // namespace wincall
