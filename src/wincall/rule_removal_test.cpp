/*
 * Runs removeRules against a collection held in memory. The collection hands out an enumeration,
 * the enumeration items, and an item its rule; all three count themselves in one Ledger, which
 * shows what is held at the first removal and that nothing is held at the end. Rule names sit in
 * shared state, so a rename made through a rule reaches the collection. One test checks which
 * rules go, the other sets up one failure per case.
 */
#include "wincall/rule_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reason/errors.h"

namespace wincall {
namespace {

constexpr char kName[] = "Orna Net";
constexpr char kFormer[] = "Kivo Net";

// Objects handed out and not yet released.
struct Ledger {
  // Enumerations, items and rules all count here; liveRules counts the rules alone, since those
  // are what removeRules holds on to while it removes.
  int live = 0;
  int liveRules = 0;
};

// Counted for exactly its lifetime. Copying is deleted because a copy would be counted out when
// destroyed without ever having been counted in.
class Tracked {
 public:
  explicit Tracked(Ledger& ledger) : ledger_(ledger) { ++ledger_.live; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --ledger_.live; }

 protected:
  Ledger& ledger_;
};

struct RuleState {
  std::string name;
  bool bound = false;  // its interface list is a non-empty array
};

// kNotObject fails at isObject(); kNoRuleInterface passes that check and fails in rule(), so the
// two end find at different steps.
enum class Kind { kRule, kNotObject, kNoRuleInterface };

// Copies of a slot share one RuleState: the enumeration's copy, the rule made from it and the
// collection all see the same name.
struct Slot {
  Kind kind = Kind::kRule;
  std::shared_ptr<RuleState> rule;
};

// Which call fails, with which code (0: none).
struct Faults {
  std::uint32_t enumerate = 0;
  int nextAt = -1;  // the index of the failing next()
  std::uint32_t next = 0;
  std::uint32_t queryInterface = 0;
  std::uint32_t name = 0;
  std::uint32_t rename = 0;
  std::uint32_t remove = 0;
};

// removeRules reads the code back out of this error: remove() reports kNothingLeft through it too,
// and that must end the loop as success.
base::Error fault(std::uint32_t code) { return reason::systemError(code, "fake failure"); }

class FakeRule : public FirewallRule, Tracked {
 public:
  FakeRule(Ledger& ledger, std::shared_ptr<RuleState> state, const Faults& faults)
      : Tracked(ledger), state_(std::move(state)), faults_(faults) {
    ++ledger_.liveRules;
  }
  ~FakeRule() override { --ledger_.liveRules; }

  base::Result<std::string> name() override {
    if (faults_.name) return fault(faults_.name);
    return state_->name;
  }
  bool boundToInterfaces() override { return state_->bound; }
  base::Error rename(std::string_view name) override {
    if (faults_.rename) return fault(faults_.rename);
    state_->name = std::string(name);
    return {};
  }

 private:
  std::shared_ptr<RuleState> state_;
  const Faults& faults_;
};

class FakeItem : public EnumeratedItem, Tracked {
 public:
  FakeItem(Ledger& ledger, Slot slot, const Faults& faults)
      : Tracked(ledger), slot_(std::move(slot)), faults_(faults) {}
  bool isObject() const override { return slot_.kind != Kind::kNotObject; }
  base::Result<std::unique_ptr<FirewallRule>> rule() override {
    if (slot_.kind == Kind::kNoRuleInterface) return fault(0x80004002);  // E_NOINTERFACE
    if (faults_.queryInterface) return fault(faults_.queryInterface);
    return std::unique_ptr<FirewallRule>(new FakeRule(ledger_, slot_.rule, faults_));
  }

 private:
  Slot slot_;
  const Faults& faults_;
};

class FakeEnumeration : public RuleEnumeration, Tracked {
 public:
  FakeEnumeration(Ledger& ledger, std::vector<Slot> slots, const Faults& faults)
      : Tracked(ledger), slots_(std::move(slots)), faults_(faults) {}
  base::Result<std::unique_ptr<EnumeratedItem>> next() override {
    // Tested before the end of the list, and index_ stays put, so asking again fails again. With
    // nextAt 1 the first item is handed out and the second call fails.
    if (index_ == faults_.nextAt) return fault(faults_.next);
    if (index_ >= static_cast<int>(slots_.size())) return std::unique_ptr<EnumeratedItem>();
    return std::unique_ptr<EnumeratedItem>(new FakeItem(ledger_, slots_[index_++], faults_));
  }

 private:
  std::vector<Slot> slots_;
  int index_ = 0;
  const Faults& faults_;
};

// A rule collection in memory. Its Remove takes the first rule of the name,
// or with removeTakesAll every one (Windows documents neither).
class FakeCollection : public RuleCollection {
 public:
  // The state is made for every kind, because remove() and left() read each slot's rule without a
  // null check.
  void add(std::string name, bool bound, Kind kind = Kind::kRule) {
    slots_.push_back(Slot{kind, std::make_shared<RuleState>(RuleState{std::move(name), bound})});
  }

  base::Result<std::unique_ptr<RuleEnumeration>> enumerate() override {
    if (faults.enumerate) return fault(faults.enumerate);
    return std::unique_ptr<RuleEnumeration>(new FakeEnumeration(ledger, slots_, faults));
  }

  base::Error remove(std::string_view name) override {
    // Has to run before the name is recorded below, since an empty list is what marks the first
    // call.
    if (removals.empty()) liveRulesAtFirstRemove = ledger.liveRules;
    // Recorded ahead of the fault check, so a failing call counts too: the "remove" failure case
    // expects 1.
    removals.emplace_back(name);
    if (faults.remove) return fault(faults.remove);
    // Compares the name as it is now, so a rule renamed from kFormer to kName matches.
    const auto named = [&](const Slot& s) { return s.rule->name == name; };
    auto it = std::find_if(slots_.begin(), slots_.end(), named);
    if (it == slots_.end()) return fault(kNothingLeft);
    if (removeTakesAll) {
      slots_.erase(std::remove_if(slots_.begin(), slots_.end(), named), slots_.end());
    } else {
      slots_.erase(it);
    }
    return {};
  }

  // The rules left, as "name" or "name*" when bound to interfaces.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& s : slots_) out.push_back(s.rule->name + (s.rule->bound ? "*" : ""));
    return out;
  }

  Faults faults;
  Ledger ledger;
  bool removeTakesAll = false;
  std::vector<std::string> removals;
  // Stays -1 when remove() is not called, as distinct from 0, a call made while no rule is held.
  int liveRulesAtFirstRemove = -1;

 private:
  std::vector<Slot> slots_;
};

struct Entry {
  std::string name;
  bool bound;
};

struct RemovalCase {
  const char* what;
  std::vector<Entry> rules;
  bool removeTakesAll;
  std::vector<std::string> left;  // "*": bound to interfaces
  std::size_t removals;
  int keptAside;  // rules of the former name alive while removing
};

TEST(RemoveRules, TakesTheCurrentAndInterfaceBoundFormerRules) {
  // In the last case two current rules and one renamed rule allow 3 calls. The first remove takes
  // all three, the second returns kNothingLeft and ends the loop, so 2 calls are recorded and the
  // outcome is still "ok".
  const RemovalCase cases[] = {
      {"no rules", {}, false, {}, 0, -1},
      {"no matching rule changes nothing",
       {{"Other", true}, {"Orna Net ", true}, {"Kivo net", true}},
       false,
       {"Other*", "Orna Net *", "Kivo net*"},
       0,
       -1},
      {"a former-name rule bound to an interface goes, one for all interfaces stays",
       {{kFormer, true}, {kFormer, false}, {"Other", true}},
       false,
       {"Kivo Net", "Other*"},
       1,
       1},
      {"two rules of the current name go, one in other letter case stays",
       {{kName, true}, {"ORNA NET", false}, {kName, false}, {"orna net", true}},
       false,
       {"ORNA NET", "orna net*"},
       2,
       0},
      {"current and former together",
       {{kFormer, true}, {kName, false}, {kFormer, true}, {kFormer, false}},
       false,
       {"Kivo Net"},
       3,
       2},
      {"a removal that takes every rule of the name ends the loop",
       {{kName, false}, {kName, true}, {kFormer, true}},
       true,
       {},
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection rules;
    for (const auto& r : c.rules) rules.add(r.name, r.bound);
    rules.removeTakesAll = c.removeTakesAll;
    EXPECT_EQ(reason::outcome(removeRules(rules, kName, kFormer)), "ok");
    EXPECT_EQ(rules.left(), c.left);
    EXPECT_EQ(rules.removals.size(), c.removals);
    for (const auto& name : rules.removals) EXPECT_EQ(name, kName);
    // Only the renamed rules are held while removing; all go at the end.
    EXPECT_EQ(rules.liveRulesAtFirstRemove, c.keptAside);
    EXPECT_EQ(rules.ledger.live, 0);
  }
}

struct FailureCase {
  const char* what;
  Faults faults;
  bool notObject;        // the second item is not an object
  bool noRuleInterface;  // the second item lacks the rule interface
  const char* outcome;
  std::size_t removals;
};

TEST(RemoveRules, EndsWithTheFirstFailureAndReleasesEverything) {
  const FailureCase cases[] = {
      {"enumeration", {.enumerate = 0x80004005}, false, false, "error hr:0x80004005", 0},
      {"next item", {.nextAt = 1, .next = 0x80020009}, false, false, "error hr:0x80020009", 0},
      {"a variant that is not an object", {}, true, false, "refused variant", 0},
      {"an object without the rule interface", {}, false, true, "error hr:0x80004002", 0},
      {"query of the rule interface",
       {.queryInterface = 0x8000FFFF},
       false,
       false,
       "error hr:0x8000FFFF",
       0},
      {"name read", {.name = 0x80070005}, false, false, "error hr:0x80070005", 0},
      {"rename", {.rename = 0x80070005}, false, false, "error hr:0x80070005", 0},
      {"remove", {.remove = 0x800706BA}, false, false, "error hr:0x800706BA", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollection rules;
    // The bound former rule comes first, so it is already kept aside when the second item fails;
    // the ledger check at the end then covers its release on that path.
    rules.add(kFormer, true);
    rules.add(kName, false,
              c.notObject         ? Kind::kNotObject
              : c.noRuleInterface ? Kind::kNoRuleInterface
                                  : Kind::kRule);
    rules.add(kName, true);
    rules.faults = c.faults;
    EXPECT_EQ(reason::outcome(removeRules(rules, kName, kFormer)), c.outcome);
    EXPECT_EQ(rules.removals.size(), c.removals);
    // The "remove" case is left out because its rename has already happened: the first rule is
    // "Orna Net*" by then. In the other cases the unchanged names show that the failure came
    // before any change.
    if (c.removals == 0) {
      EXPECT_EQ(rules.left(), (std::vector<std::string>{"Kivo Net*", "Orna Net", "Orna Net*"}));
    }
    EXPECT_EQ(rules.ledger.live, 0);
  }
}

}  // namespace
}  // namespace wincall
