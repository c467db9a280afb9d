// The firewall group of wincall_wine_test: allow and disallow against Wine's
// hnetcfg (whose Add and Remove succeed and do nothing), the apartment's
// balance on threads in each COM state, the COM holders' shapes, and the
// adapters of allow and disallow over doubles of the COM objects.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wincall/com_win.h"
#include "wincall/firewall.h"
#include "wincall/firewall_win.h"
#include "wincall/testing/wine_checks_win.h"
#include "wincall/testing/wine_com_doubles_win.h"

namespace wincall {
namespace {

constexpr char kName[] = "Orna Net";
constexpr char kFormer[] = "Kivo Net";
constexpr char kAdapter[] = "brisel wine test";
constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106);  // RPC_E_CHANGED_MODE

// Runs `body` on a thread of its own, as a step of the callers does.
template <class Body>
void onThread(Body body) {
  std::thread(body).join();
}

// What Wine 8's hnetcfg does: every property put and Add succeed (and do
// nothing; its trace shows put_Interfaces reading our by-value copy), and
// the collection cannot be enumerated.
constexpr char kNoEnumeration[] = "error hr:0x80004001";  // E_NOTIMPL of get__NewEnum

void checkUnderWine(Checks& c) {
  onThread([&] {
    c.outcome(allow(kName, kAdapter), "ok", "allow under Wine's hnetcfg");
    c.outcome(disallow(kName, kFormer), kNoEnumeration, "disallow under Wine's hnetcfg");
    // The thread's COM is as it was: not initialised.
    const HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    c.expect(after == S_OK, "after allow and disallow the thread has no apartment left");
    if (after >= 0) CoUninitialize();
  });
}

void checkApartments(Checks& c) {
  // A thread in a single-threaded apartment: refused at once, left as it was.
  onThread([&] {
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK) {
      c.expect(false, "a single-threaded apartment for the test");
      return;
    }
    c.outcome(allow(kName, kAdapter), "error hr:0x80010106",
              "allow on a thread in a single-threaded apartment");
    c.outcome(disallow(kName, kFormer), "error hr:0x80010106",
              "disallow on a thread in a single-threaded apartment");
    c.expect(CoInitializeEx(nullptr, COINIT_MULTITHREADED) == kChangedMode,
             "the single-threaded apartment stays");
    CoUninitialize();
  });

  // A thread already in the multithreaded apartment: result 1, balanced. Had
  // the operation not balanced it, the thread would still be in the
  // multithreaded apartment after its own uninitialisation.
  onThread([&] {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) {
      c.expect(false, "a multithreaded apartment for the test");
      return;
    }
    c.outcome(disallow(kName, kFormer), kNoEnumeration,
              "disallow on a thread already in the multithreaded apartment");
    CoUninitialize();
    const HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    c.expect(after == S_OK, "its initialisation was balanced");
    if (after >= 0) CoUninitialize();
  });
}

void checkHolders(Checks& c) {
  auto list = textList("Ethernet \u2603");
  c.expect(bool(list), "textList of one name");
  if (list) {
    const VARIANT& v = list->value();
    LONG lower = -1;
    LONG upper = -1;
    c.expect(v.vt == 0x200C && SafeArrayGetDim(v.parray) == 1 &&
                 SafeArrayGetLBound(v.parray, 1, &lower) == S_OK && lower == 0 &&
                 SafeArrayGetUBound(v.parray, 1, &upper) == S_OK && upper == 0,
             "textList: an array of variants, one dimension, bounds 0 to 0");
    VARIANT element;
    VariantInit(&element);
    LONG index = 0;
    const bool got = SafeArrayGetElement(v.parray, &index, &element) == S_OK;
    c.expect(got && element.vt == VT_BSTR &&
                 std::wstring(element.bstrVal, SysStringLen(element.bstrVal)) == L"Ethernet \u2603",
             "textList: its element is the name as a string variant");
    VariantClear(&element);
    c.expect(isNonEmptyList(v), "a list of one name is bound to interfaces");

    auto copy = HeapVariant::create(v);
    c.expect(copy && reinterpret_cast<std::uintptr_t>(copy->get()) % 16 == 0 &&
                 std::memcmp(copy->get(), &v, sizeof(VARIANT)) == 0,
             "the by-value copy is 16-byte aligned and holds the variant's bytes");
  }
  c.outcome(textList(std::string("a\0b", 3)).error(), "error win32:87",
            "textList of a name holding a NUL");

  Variant empty;
  c.expect(!isNonEmptyList(empty.value()), "an empty variant is no list of interfaces");
  Variant none;
  none.get()->vt = VT_ARRAY | VT_VARIANT;
  none.get()->parray = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  c.expect(!isNonEmptyList(none.value()), "an array of no variants is no list of interfaces");
  Variant texts;
  texts.get()->vt = VT_ARRAY | VT_BSTR;
  texts.get()->parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  c.expect(!isNonEmptyList(texts.value()), "an array of strings is no list of interfaces");
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

void checkAddRule(Checks& c) {
  RulesDouble rules;
  RuleDouble rule(L"", false);
  c.outcome(addRule(rules.get(), rule.get(), kName, kAdapter), "ok", "addRule on doubles");
  const std::string calls = joined(rule.calls);
  c.expect(calls ==
               "put_Name Orna Net; put_Protocol 256; put_Direction 1; "
               "put_Interfaces vt=8204 brisel wine test; put_Enabled 65535; "
               "put_Profiles 2147483647; put_Action 1",
           "addRule sets the seven properties in order; the interface list arrives by value",
           calls);
  c.expect(rules.added == std::vector<std::string>{kName}, "addRule adds the rule");
  c.expect(rule.extraRefs() == 0 && rules.extraRefs() == 0, "addRule keeps no reference");

  RulesDouble refused;
  RuleDouble failing(L"", false);
  failing.failing = "put_Protocol";
  c.outcome(addRule(refused.get(), failing.get(), kName, kAdapter), "error hr:0x80070005",
            "addRule whose put_Protocol fails");
  c.expect(failing.calls.size() == 2 && refused.added.empty(),
           "the first failure ends it: nothing set after it, nothing added", joined(failing.calls));
}

void checkRemoveFrom(Checks& c) {
  {
    RulesDouble rules;
    RuleDouble formerBound(L"Kivo Net", true);
    RuleDouble formerAll(L"Kivo Net", false);
    RuleDouble current(L"Orna Net", false);
    RuleDouble otherCase(L"orna net", true);
    for (RuleDouble* r : {&formerBound, &formerAll, &current, &otherCase}) rules.add(*r);
    c.outcome(removeFrom(rules.get(), kName, kFormer), "ok", "removeFrom on doubles");
    c.expect(rules.names() == std::vector<std::wstring>{L"Kivo Net", L"orna net"},
             "the current rule and the bound former one go; unbound former and other case stay");
    c.expect(joined(formerBound.calls) == "put_Name Orna Net" && formerAll.calls.empty(),
             "the bound former rule is renamed first, the other former one untouched");
    c.expect(rules.removals == std::vector<std::wstring>{L"Orna Net", L"Orna Net"},
             "Remove is called once per rule to go, with the current name");
    c.expect(formerBound.extraRefs() == 0 && formerAll.extraRefs() == 0 &&
                 current.extraRefs() == 0 && otherCase.extraRefs() == 0 && rules.extraRefs() == 0 &&
                 rules.liveEnumerations == 0,
             "every rule, variant and enumerator is released");
  }
  {
    RulesDouble rules;
    RuleDouble current(L"Orna Net", false);
    rules.add(current);
    rules.addText();
    c.outcome(removeFrom(rules.get(), kName, kFormer), "refused variant",
              "removeFrom meeting a string variant");
    c.expect(rules.removals.empty() && current.extraRefs() == 0 && rules.liveEnumerations == 0,
             "nothing removed and everything released after the refusal");
  }
  {
    RulesDouble rules;
    PlainDouble plain;
    RuleDouble former(L"Kivo Net", true);
    rules.add(former);
    rules.add(plain);
    c.outcome(removeFrom(rules.get(), kName, kFormer), "error hr:0x80004002",
              "removeFrom meeting an object that is no rule");
    c.expect(former.calls.empty() && plain.extraRefs() == 0 && former.extraRefs() == 0 &&
                 rules.liveEnumerations == 0,
             "the rule kept aside is released unrenamed");
  }
}

}  // namespace

void checkFirewall(Checks& c) {
  checkUnderWine(c);
  checkApartments(c);
  checkHolders(c);
  checkAddRule(c);
  checkRemoveFrom(c);
}

}  // namespace wincall
