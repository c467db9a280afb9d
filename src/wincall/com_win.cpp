/*
 * Builds the COM values that the firewall calls pass and turns failed results into errors. A text
 * goes through Bstr into the one-element array of textList(), and HeapVariant then makes the flat
 * copy for a by-value parameter. That copy shares the array with its source, so the source Variant
 * must outlive it.
 */
#include "wincall/com_win.h"

#include <cstdint>
#include <cstring>

#include "reason/errors.h"
#include "wincall/calls_win.h"

namespace wincall {

// A 32-bit build has a 16-byte VARIANT and stops here.
static_assert(sizeof(VARIANT) == 24, "a VARIANT passed by value is a 24-byte copy");

namespace {
constexpr std::uintptr_t kVariantAlignment = 16;
constexpr VARTYPE kVariantList = VT_ARRAY | VT_VARIANT;  // 0x200C
}  // namespace

base::Error checked(HRESULT hr, std::string_view call) {
  if (hr < 0) return failure(call, static_cast<std::uint32_t>(hr));
  return {};
}

base::Result<Apartment> Apartment::create() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The holder is made only after success, because a failed CoInitializeEx must not be matched by
  // CoUninitialize.
  if (auto err = checked(hr, "CoInitializeEx")) return err;
  return Apartment();
}

base::Result<Bstr> Bstr::create(std::string_view text) {
  auto wideText = wide(text);
  if (!wideText) return wideText.error();
  Bstr out;
  // Empty text still gives a non-null string, so null means only that the allocation failed.
  out.s_ = SysAllocStringLen(wideText->data(), static_cast<UINT>(wideText->size()));
  if (!out.s_) return failure("SysAllocStringLen", kNotEnoughMemory);
  return out;
}

// SysStringLen gives 0 for a null string, which therefore reads as empty text.
std::string Bstr::text() const { return narrow(std::wstring_view(s_, SysStringLen(s_))); }

base::Result<Variant> textList(std::string_view text) {
  auto element = Bstr::create(text);
  if (!element) return element.error();
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  if (!array) return failure("SafeArrayCreateVector", kNotEnoughMemory);
  // The store copies the element's string; our element is freed with it.
  VARIANT item;
  VariantInit(&item);
  item.vt = VT_BSTR;
  // Borrowed from element, so item must not be cleared, or the string would be freed twice.
  item.bstrVal = element->get();
  LONG index = 0;
  if (auto err = checked(SafeArrayPutElement(array, &index, &item), "SafeArrayPutElement")) {
    // No Variant owns the array yet, so it is destroyed by hand.
    SafeArrayDestroy(array);
    return err;
  }
  Variant out;
  out.get()->vt = kVariantList;
  out.get()->parray = array;
  return out;
}

bool isNonEmptyList(const VARIANT& v) {
  if (v.vt != kVariantList || !v.parray) return false;
  LONG lower = 0;
  LONG upper = 0;
  // Both bounds are inclusive: 0 to 0 is one element, 0 to -1 is none.
  return SafeArrayGetLBound(v.parray, 1, &lower) >= 0 &&
         SafeArrayGetUBound(v.parray, 1, &upper) >= 0 && upper >= lower;
}

base::Result<HeapVariant> HeapVariant::create(const VARIANT& v) {
  void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(VARIANT));
  if (!memory) return failure("HeapAlloc", kNotEnoughMemory);
  if (reinterpret_cast<std::uintptr_t>(memory) % kVariantAlignment != 0) {
    HeapFree(GetProcessHeap(), 0, memory);
    return reason::refused("align");
  }
  std::memcpy(memory, &v, sizeof(VARIANT));
  return HeapVariant(static_cast<VARIANT*>(memory));
}

HeapVariant::~HeapVariant() {
  // Frees only the bytes; a VariantClear here would also free the array that the source still
  // owns.
  if (p_) HeapFree(GetProcessHeap(), 0, p_);
}

}  // namespace wincall
