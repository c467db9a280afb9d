// The Windows Firewall's rules through its COM service: allow adds the
// node's inbound rule for its adapter; disallow runs removeRules over the
// policy's rule collection, adapted here.
//
// Every operation runs in an Apartment of its own; its holders are declared
// after the apartment, so they are all released before COM is uninitialised.
#include "wincall/firewall_win.h"

#include <memory>
#include <string>

#include "wincall/firewall.h"
#include "wincall/rule_removal.h"

namespace wincall {
namespace {

// Published by Windows; ours, so that no GUID library is needed.
constexpr GUID kPolicyClass = {  // NetFwPolicy2
    0xE2B3C97F,
    0x6AE1,
    0x41AC,
    {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
constexpr GUID kPolicyInterface = {  // INetFwPolicy2
    0x98325047,
    0xC671,
    0x4174,
    {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
constexpr GUID kRuleClass = {  // NetFwRule
    0x2C5BC43E,
    0x3369,
    0x4C33,
    {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
constexpr GUID kRuleInterface = {  // INetFwRule
    0xAF230D27,
    0xBABA,
    0x4E42,
    {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
constexpr GUID kEnumVariantInterface = {  // IEnumVARIANT
    0x00020404,
    0x0000,
    0x0000,
    {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The rule allow adds: any protocol, inbound, enabled, all profiles, allow.
constexpr LONG kAnyProtocol = 256;
constexpr LONG kAllProfiles = 0x7FFFFFFF;

// put_Interfaces takes its VARIANT by value. The x64 convention passes a
// 24-byte argument as a pointer to a 16-byte aligned copy the caller makes;
// HeapVariant is that copy, so the method is called with the pointer.
using PutVariantByPointer = HRESULT(STDMETHODCALLTYPE*)(INetFwRule*, VARIANT*);

base::Error putInterfaces(INetFwRule* rule, const HeapVariant& interfaces) {
  const auto put = reinterpret_cast<PutVariantByPointer>(
      reinterpret_cast<void (*)()>(rule->lpVtbl->put_Interfaces));
  return checked(put(rule, interfaces.get()), "INetFwRule put_Interfaces");
}

// The policy object and its rule collection, released together.
struct OpenRules {
  ComRef<INetFwPolicy2> policy;
  ComRef<INetFwRules> rules;
};

base::Result<OpenRules> openRules() {
  OpenRules open;
  const HRESULT made = CoCreateInstance(kPolicyClass, nullptr, CLSCTX_INPROC_SERVER,
                                        kPolicyInterface, open.policy.outVoid());
  if (auto err = checked(made, "CoCreateInstance NetFwPolicy2")) return err;
  const HRESULT read = open.policy.get()->lpVtbl->get_Rules(open.policy.get(), open.rules.out());
  if (auto err = checked(read, "INetFwPolicy2 get_Rules")) return err;
  return open;
}

// ---- removeRules' view of the COM objects ------------------------------------

class ComRule : public FirewallRule {
 public:
  explicit ComRule(ComRef<INetFwRule> rule) : rule_(std::move(rule)) {}

  base::Result<std::string> name() override {
    Bstr name;
    const HRESULT hr = rule_.get()->lpVtbl->get_Name(rule_.get(), name.out());
    if (auto err = checked(hr, "INetFwRule get_Name")) return err;
    // A name that is not valid UTF-16 reads with U+FFFD in it, so it never
    // equals a name of ours.
    return name.text();
  }

  bool boundToInterfaces() override {
    Variant interfaces;
    const HRESULT hr = rule_.get()->lpVtbl->get_Interfaces(rule_.get(), interfaces.get());
    return hr >= 0 && isNonEmptyList(interfaces.value());
  }

  base::Error rename(std::string_view name) override {
    auto text = Bstr::create(name);
    if (!text) return text.error();
    return checked(rule_.get()->lpVtbl->put_Name(rule_.get(), text->get()), "INetFwRule put_Name");
  }

 private:
  ComRef<INetFwRule> rule_;
};

class ComItem : public EnumeratedItem {
 public:
  explicit ComItem(Variant item) : item_(std::move(item)) {}

  bool isObject() const override { return item_.value().vt == VT_DISPATCH; }

  base::Result<std::unique_ptr<FirewallRule>> rule() override {
    IDispatch* object = item_.value().pdispVal;
    if (!object) return checked(E_POINTER, "IEnumVARIANT Next (empty object)");
    ComRef<INetFwRule> rule;
    const HRESULT hr = object->lpVtbl->QueryInterface(object, kRuleInterface, rule.outVoid());
    if (auto err = checked(hr, "QueryInterface INetFwRule")) return err;
    return std::unique_ptr<FirewallRule>(new ComRule(std::move(rule)));
  }

 private:
  Variant item_;
};

class ComEnumeration : public RuleEnumeration {
 public:
  explicit ComEnumeration(ComRef<IEnumVARIANT> items) : items_(std::move(items)) {}

  base::Result<std::unique_ptr<EnumeratedItem>> next() override {
    Variant item;
    ULONG fetched = 0;
    const HRESULT hr = items_.get()->lpVtbl->Next(items_.get(), 1, item.get(), &fetched);
    if (auto err = checked(hr, "IEnumVARIANT Next")) return err;
    if (fetched == 0) return std::unique_ptr<EnumeratedItem>();
    return std::unique_ptr<EnumeratedItem>(new ComItem(std::move(item)));
  }

 private:
  ComRef<IEnumVARIANT> items_;
};

class ComCollection : public RuleCollection {
 public:
  explicit ComCollection(INetFwRules* rules) : rules_(rules) {}

  base::Result<std::unique_ptr<RuleEnumeration>> enumerate() override {
    ComRef<IUnknown> first;
    const HRESULT read = rules_->lpVtbl->get__NewEnum(rules_, first.out());
    if (auto err = checked(read, "INetFwRules get__NewEnum")) return err;
    if (!first.get()) return checked(E_POINTER, "INetFwRules get__NewEnum (no object)");
    ComRef<IEnumVARIANT> items;
    const HRESULT asked =
        first.get()->lpVtbl->QueryInterface(first.get(), kEnumVariantInterface, items.outVoid());
    if (auto err = checked(asked, "QueryInterface IEnumVARIANT")) return err;
    return std::unique_ptr<RuleEnumeration>(new ComEnumeration(std::move(items)));
  }

  base::Error remove(std::string_view name) override {
    auto text = Bstr::create(name);
    if (!text) return text.error();
    return checked(rules_->lpVtbl->Remove(rules_, text->get()), "INetFwRules Remove");
  }

 private:
  INetFwRules* rules_;  // owned by the caller's OpenRules
};

}  // namespace

base::Error addRule(INetFwRules* rules, INetFwRule* r, std::string_view ruleName,
                    std::string_view interfaceName) {
  auto name = Bstr::create(ruleName);
  if (!name) return name.error();
  auto interfaces = textList(interfaceName);
  if (!interfaces) return interfaces.error();
  auto byValue = HeapVariant::create(interfaces->value());
  if (!byValue) return byValue.error();

  if (auto err = checked(r->lpVtbl->put_Name(r, name->get()), "INetFwRule put_Name")) return err;
  if (auto err = checked(r->lpVtbl->put_Protocol(r, kAnyProtocol), "INetFwRule put_Protocol")) {
    return err;
  }
  if (auto err =
          checked(r->lpVtbl->put_Direction(r, NET_FW_RULE_DIR_IN), "INetFwRule put_Direction")) {
    return err;
  }
  if (auto err = putInterfaces(r, *byValue)) return err;
  if (auto err = checked(r->lpVtbl->put_Enabled(r, VARIANT_TRUE), "INetFwRule put_Enabled")) {
    return err;
  }
  if (auto err = checked(r->lpVtbl->put_Profiles(r, kAllProfiles), "INetFwRule put_Profiles")) {
    return err;
  }
  if (auto err = checked(r->lpVtbl->put_Action(r, NET_FW_ACTION_ALLOW), "INetFwRule put_Action")) {
    return err;
  }
  return checked(rules->lpVtbl->Add(rules, r), "INetFwRules Add");
}

base::Error removeFrom(INetFwRules* rules, std::string_view ruleName, std::string_view formerName) {
  ComCollection collection(rules);
  return removeRules(collection, ruleName, formerName);
}

base::Error allow(std::string_view ruleName, std::string_view interfaceName) {
  auto apartment = Apartment::create();
  if (!apartment) return apartment.error();
  auto open = openRules();
  if (!open) return open.error();
  ComRef<INetFwRule> rule;
  const HRESULT made =
      CoCreateInstance(kRuleClass, nullptr, CLSCTX_INPROC_SERVER, kRuleInterface, rule.outVoid());
  if (auto err = checked(made, "CoCreateInstance NetFwRule")) return err;
  return addRule(open->rules.get(), rule.get(), ruleName, interfaceName);
}

base::Error disallow(std::string_view ruleName, std::string_view formerName) {
  auto apartment = Apartment::create();
  if (!apartment) return apartment.error();
  auto open = openRules();
  if (!open) return open.error();
  return removeFrom(open->rules.get(), ruleName, formerName);
}

}  // namespace wincall
