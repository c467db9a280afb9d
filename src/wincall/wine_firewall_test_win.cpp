// The firewall group of wincall_wine_test: allow and disallow against Wine's
// hnetcfg (whose Add and Remove succeed and do nothing), the apartment's
// balance on threads in each COM state, and the COM holders' shapes.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "wincall/com_win.h"
#include "wincall/firewall.h"
#include "wincall/wine_checks_win.h"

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

}  // namespace

void checkFirewall(Checks& c) {
  checkUnderWine(c);
  checkApartments(c);
  checkHolders(c);
}

}  // namespace wincall
