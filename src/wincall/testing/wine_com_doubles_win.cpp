#include "wincall/testing/wine_com_doubles_win.h"

#include <algorithm>

#include "wincall/calls_win.h"

namespace wincall {
namespace {

// Published by Windows (as in firewall_win.cpp).
constexpr GUID kRuleInterface = {
    0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
constexpr GUID kEnumVariantInterface = {
    0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

template <class Object>
auto* selfOf(void* iface) {
  return static_cast<Object*>(iface)->self;
}

bool same(REFIID a, const GUID& b) { return IsEqualGUID(a, b); }

}  // namespace

// ---- rule -------------------------------------------------------------------

struct RuleTable {
  using O = RuleDouble::Object;
  static RuleDouble* self(INetFwRule* p) { return selfOf<O>(p); }

  static HRESULT STDMETHODCALLTYPE queryInterface(INetFwRule* p, REFIID iid, void** out) {
    if (same(iid, kRuleInterface) || same(iid, IID_IDispatch) || same(iid, IID_IUnknown)) {
      ++self(p)->refs_;
      *out = p;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(INetFwRule* p) { return ++self(p)->refs_; }
  static ULONG STDMETHODCALLTYPE release(INetFwRule* p) { return --self(p)->refs_; }

  static HRESULT STDMETHODCALLTYPE getName(INetFwRule* p, BSTR* name) {
    *name = SysAllocStringLen(self(p)->name.data(), static_cast<UINT>(self(p)->name.size()));
    return S_OK;
  }
  static HRESULT record(INetFwRule* p, const std::string& call, const std::string& value) {
    RuleDouble* rule = self(p);
    rule->calls.push_back(call + " " + value);
    return rule->failing == call ? E_ACCESSDENIED : S_OK;
  }
  static HRESULT STDMETHODCALLTYPE putName(INetFwRule* p, BSTR name) {
    const HRESULT hr = record(p, "put_Name", narrow(std::wstring_view(name, SysStringLen(name))));
    if (hr == S_OK) self(p)->name.assign(name, SysStringLen(name));
    return hr;
  }
  static HRESULT STDMETHODCALLTYPE putProtocol(INetFwRule* p, LONG v) {
    return record(p, "put_Protocol", std::to_string(v));
  }
  static HRESULT STDMETHODCALLTYPE putDirection(INetFwRule* p, NET_FW_RULE_DIRECTION v) {
    return record(p, "put_Direction", std::to_string(v));
  }
  static HRESULT STDMETHODCALLTYPE getInterfaces(INetFwRule* p, VARIANT* out) {
    VariantInit(out);
    if (!self(p)->bound) return S_OK;
    auto list = textList("Ethernet 2");
    if (!list) return E_OUTOFMEMORY;
    *out = list->value();
    VariantInit(list->get());  // handed over
    return S_OK;
  }
  // Declared by value, as netfw.h has it: what the caller passed is read here
  // the way any by-value VARIANT is.
  static HRESULT STDMETHODCALLTYPE putInterfaces(INetFwRule* p, VARIANT v) {
    std::string seen = "vt=" + std::to_string(v.vt);
    LONG index = 0;
    VARIANT element;
    VariantInit(&element);
    if (v.vt == (VT_ARRAY | VT_VARIANT) &&
        SafeArrayGetElement(v.parray, &index, &element) == S_OK && element.vt == VT_BSTR) {
      seen += " " + narrow(std::wstring_view(element.bstrVal, SysStringLen(element.bstrVal)));
    }
    VariantClear(&element);
    return record(p, "put_Interfaces", seen);
  }
  static HRESULT STDMETHODCALLTYPE putEnabled(INetFwRule* p, VARIANT_BOOL v) {
    return record(p, "put_Enabled", std::to_string(static_cast<unsigned short>(v)));
  }
  static HRESULT STDMETHODCALLTYPE putProfiles(INetFwRule* p, LONG v) {
    return record(p, "put_Profiles", std::to_string(v));
  }
  static HRESULT STDMETHODCALLTYPE putAction(INetFwRule* p, NET_FW_ACTION v) {
    return record(p, "put_Action", std::to_string(v));
  }

  static const INetFwRuleVtbl* table() {
    static const INetFwRuleVtbl t = [] {
      INetFwRuleVtbl v{};
      v.QueryInterface = queryInterface;
      v.AddRef = addRef;
      v.Release = release;
      v.get_Name = getName;
      v.put_Name = putName;
      v.put_Protocol = putProtocol;
      v.put_Direction = putDirection;
      v.get_Interfaces = getInterfaces;
      v.put_Interfaces = putInterfaces;
      v.put_Enabled = putEnabled;
      v.put_Profiles = putProfiles;
      v.put_Action = putAction;
      return v;
    }();
    return &t;
  }
};

RuleDouble::RuleDouble(std::wstring n, bool b) : name(std::move(n)), bound(b) {
  object_.iface.lpVtbl = const_cast<INetFwRuleVtbl*>(RuleTable::table());
  object_.self = this;
}

// ---- an object that is no rule ------------------------------------------------

struct PlainTable {
  using O = PlainDouble::Object;
  static PlainDouble* self(IDispatch* p) { return selfOf<O>(p); }
  static HRESULT STDMETHODCALLTYPE queryInterface(IDispatch* p, REFIID iid, void** out) {
    if (same(iid, IID_IDispatch) || same(iid, IID_IUnknown)) {
      ++self(p)->refs_;
      *out = p;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(IDispatch* p) { return ++self(p)->refs_; }
  static ULONG STDMETHODCALLTYPE release(IDispatch* p) { return --self(p)->refs_; }
  static const IDispatchVtbl* table() {
    static const IDispatchVtbl t = [] {
      IDispatchVtbl v{};
      v.QueryInterface = queryInterface;
      v.AddRef = addRef;
      v.Release = release;
      return v;
    }();
    return &t;
  }
};

PlainDouble::PlainDouble() {
  object_.iface.lpVtbl = const_cast<IDispatchVtbl*>(PlainTable::table());
  object_.self = this;
}

// ---- enumeration --------------------------------------------------------------

// One enumeration of a RulesDouble: the first object get__NewEnum hands out,
// deleted at its last release.
struct EnumDouble {
  IEnumVARIANT iface;
  RulesDouble* rules;
  std::size_t next = 0;
  ULONG refs = 1;
};

struct EnumTable {
  static EnumDouble* self(IEnumVARIANT* p) { return reinterpret_cast<EnumDouble*>(p); }
  static HRESULT STDMETHODCALLTYPE queryInterface(IEnumVARIANT* p, REFIID iid, void** out) {
    if (same(iid, kEnumVariantInterface) || same(iid, IID_IUnknown)) {
      ++self(p)->refs;
      *out = p;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(IEnumVARIANT* p) { return ++self(p)->refs; }
  static ULONG STDMETHODCALLTYPE release(IEnumVARIANT* p) {
    EnumDouble* e = self(p);
    const ULONG left = --e->refs;
    if (left == 0) {
      --e->rules->liveEnumerations;
      delete e;
    }
    return left;
  }
  static HRESULT STDMETHODCALLTYPE next(IEnumVARIANT* p, ULONG count, VARIANT* out,
                                        ULONG* fetched) {
    EnumDouble* e = self(p);
    *fetched = 0;
    if (count != 1) return E_INVALIDARG;
    const auto& items = e->rules->items_;
    if (e->next >= items.size()) return S_FALSE;
    const auto& item = items[e->next++];
    VariantInit(out);
    if (item.rule) {
      out->vt = VT_DISPATCH;
      out->pdispVal = reinterpret_cast<IDispatch*>(item.rule->get());
      item.rule->get()->lpVtbl->AddRef(item.rule->get());
    } else if (item.plain) {
      out->vt = VT_DISPATCH;
      out->pdispVal = item.plain->get();
      item.plain->get()->lpVtbl->AddRef(item.plain->get());
    } else {
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocString(L"not a rule");
    }
    *fetched = 1;
    return S_OK;
  }
  static const IEnumVARIANTVtbl* table() {
    static const IEnumVARIANTVtbl t = [] {
      IEnumVARIANTVtbl v{};
      v.QueryInterface = queryInterface;
      v.AddRef = addRef;
      v.Release = release;
      v.Next = next;
      return v;
    }();
    return &t;
  }
};

// ---- collection ---------------------------------------------------------------

struct RulesTable {
  using O = RulesDouble::Object;
  static RulesDouble* self(INetFwRules* p) { return selfOf<O>(p); }
  static HRESULT STDMETHODCALLTYPE queryInterface(INetFwRules*, REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(INetFwRules* p) { return ++self(p)->refs_; }
  static ULONG STDMETHODCALLTYPE release(INetFwRules* p) { return --self(p)->refs_; }
  static HRESULT STDMETHODCALLTYPE add(INetFwRules* p, INetFwRule* rule) {
    BSTR name = nullptr;
    rule->lpVtbl->get_Name(rule, &name);
    self(p)->added.push_back(narrow(std::wstring_view(name, SysStringLen(name))));
    SysFreeString(name);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE remove(INetFwRules* p, BSTR name) {
    RulesDouble* rules = self(p);
    const std::wstring text(name, SysStringLen(name));
    rules->removals.push_back(text);
    auto& items = rules->items_;
    const auto it = std::find_if(items.begin(), items.end(),
                                 [&](const auto& i) { return i.rule && i.rule->name == text; });
    if (it == items.end()) return static_cast<HRESULT>(0x80070002);
    items.erase(it);
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE newEnum(INetFwRules* p, IUnknown** out) {
    auto* e = new EnumDouble{};
    e->iface.lpVtbl = const_cast<IEnumVARIANTVtbl*>(EnumTable::table());
    e->rules = self(p);
    ++self(p)->liveEnumerations;
    *out = reinterpret_cast<IUnknown*>(&e->iface);
    return S_OK;
  }
  static const INetFwRulesVtbl* table() {
    static const INetFwRulesVtbl t = [] {
      INetFwRulesVtbl v{};
      v.QueryInterface = queryInterface;
      v.AddRef = addRef;
      v.Release = release;
      v.Add = add;
      v.Remove = remove;
      v.get__NewEnum = newEnum;
      return v;
    }();
    return &t;
  }
};

RulesDouble::RulesDouble() {
  object_.iface.lpVtbl = const_cast<INetFwRulesVtbl*>(RulesTable::table());
  object_.self = this;
}

std::vector<std::wstring> RulesDouble::names() const {
  std::vector<std::wstring> out;
  for (const auto& item : items_) {
    if (item.rule) out.push_back(item.rule->name);
  }
  return out;
}

}  // namespace wincall
