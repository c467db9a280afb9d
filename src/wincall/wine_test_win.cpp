// Checks of the Windows calls under Wine:
//   wincall_wine_test <nrpt | resolver | iphelper | changes | firewall>
// nrpt works on Wine's registry for real, below a path of its own (the
// policy table's own path is only read, so tests beside it see nothing
// change). resolver, iphelper and changes run the system's procedures as
// Wine has them (stubs, or none), and doubles of them for what Wine cannot
// show.
// firewall (wine_firewall_test_win.cpp) runs against Wine's hnetcfg.
// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on
#include <windns.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "reason/errors.h"
#include "wincall/calls_win.h"
#include "wincall/changes_win.h"
#include "wincall/iphelper_win.h"
#include "wincall/nrpt_win.h"
#include "wincall/resolver.h"
#include "wincall/resolver_win.h"
#include "wincall/testing/wine_checks_win.h"

namespace {

using wincall::Checks;
using wincall::narrow;

// ---- nrpt ------------------------------------------------------------------

std::wstring w(std::string_view text) { return *wincall::wide(text); }

// A test key below HKEY_LOCAL_MACHINE, made and deleted with its holder.
class TestTree {
 public:
  TestTree() : root_("SOFTWARE\\brisel-wincall-test-" + std::to_string(GetCurrentProcessId())) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, w(root_).c_str());
  }
  ~TestTree() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, w(root_).c_str()); }
  std::string base() const { return root_ + "\\DnsPolicyConfig"; }
  std::string rule(std::string_view key) const { return base() + "\\" + std::string(key); }

 private:
  std::string root_;
};

HKEY openKey(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

bool keyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

void putDword(HKEY key, const wchar_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Text data as stored: `text` must carry its own terminating NULs.
void putRaw(HKEY key, const wchar_t* name, DWORD type, std::wstring_view text) {
  RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.data()),
                 static_cast<DWORD>(text.size() * sizeof(wchar_t)));
}

struct Value {
  DWORD type = REG_NONE;
  std::wstring data;  // the raw bytes as UTF-16 units, terminators included
  DWORD number = 0;
  bool present = false;
};

Value readValue(const std::string& path, const wchar_t* name) {
  Value v;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return v;
  }
  BYTE buf[1024];
  DWORD size = sizeof buf;
  if (RegQueryValueExW(key, name, nullptr, &v.type, buf, &size) == ERROR_SUCCESS) {
    v.present = true;
    if (v.type == REG_DWORD && size == sizeof(DWORD)) std::memcpy(&v.number, buf, sizeof(DWORD));
    v.data.assign(reinterpret_cast<const wchar_t*>(buf), size / sizeof(wchar_t));
  }
  RegCloseKey(key);
  return v;
}

DWORD valueCount(const std::string& path) {
  HKEY key = nullptr;
  DWORD count = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return 0;
  }
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return count;
}

const wincall::Rule* findRule(const wincall::RuleListing& listing, std::string_view key) {
  for (const auto& r : listing.rules) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

// The five values of a rule as written, and nothing else of them changed.
void expectWritten(Checks& c, const TestTree& tree, std::string_view key, std::string_view what) {
  const std::string path = tree.rule(key);
  const std::string label(what);
  const Value version = readValue(path, L"Version");
  c.expect(version.type == REG_DWORD && version.number == 1, label + ": Version is DWORD 1");
  const Value options = readValue(path, L"ConfigOptions");
  c.expect(options.type == REG_DWORD && options.number == 8, label + ": ConfigOptions is DWORD 8");
  const Value server = readValue(path, L"GenericDNSServers");
  c.expect(server.type == REG_SZ && server.data == std::wstring(L"127.0.0.1\0", 10),
           label + ": GenericDNSServers is REG_SZ 127.0.0.1", narrow(server.data));
  const Value display = readValue(path, L"DisplayName");
  c.expect(display.type == REG_SZ && display.data == std::wstring(L"Orna Net\0", 9),
           label + ": DisplayName is REG_SZ Orna Net", narrow(display.data));
  const Value name = readValue(path, L"Name");
  c.expect(name.type == REG_MULTI_SZ && name.data == std::wstring(L".zone.example\0\0", 15),
           label + ": Name is REG_MULTI_SZ with the one entry .zone.example", narrow(name.data));
}

void checkNrpt(Checks& c) {
  const TestTree tree;
  const std::string base = tree.base();

  auto none = wincall::rulesAt(base);
  c.expect(!none.err && none.rules.empty(), "rules without the base key: none, no error",
           none.err.text());

  c.outcome(wincall::writeRuleAt(base, "{A}", ".zone.example", "127.0.0.1", "Orna Net"), "ok",
            "writeRule of a new key");
  expectWritten(c, tree, "{A}", "new key");
  c.expect(valueCount(tree.rule("{A}")) == 5, "new key: exactly five values (no Comment)");

  // Rules as others may have left them: no DisplayName or Comment; a
  // DisplayName stored as a number; text types plain and expandable.
  if (HKEY k = openKey(tree.rule("{B}"))) {
    putDword(k, L"Version", 1);
    RegCloseKey(k);
  }
  if (HKEY k = openKey(tree.rule("{C}"))) {
    putDword(k, L"DisplayName", 7);
    putRaw(k, L"Comment", REG_EXPAND_SZ, std::wstring_view(L"%SystemRoot%\\x\0", 15));
    RegCloseKey(k);
  }
  if (HKEY k = openKey(tree.rule("{D}"))) {
    putRaw(k, L"DisplayName", REG_SZ, std::wstring_view(L"Gr\u00fc\u00dfe \u2603\0", 8));
    putRaw(k, L"Comment", REG_BINARY, std::wstring_view(L"xy", 2));
    RegCloseKey(k);
  }
  auto listing = wincall::rulesAt(base);
  c.expect(!listing.err && listing.rules.size() == 4, "rules lists every sub-key",
           listing.err.text() + " count " + std::to_string(listing.rules.size()));
  const auto* a = findRule(listing, "{A}");
  c.expect(a && a->title == "Orna Net" && a->note.empty(), "written rule: title, no note");
  const auto* b = findRule(listing, "{B}");
  c.expect(b && b->title.empty() && b->note.empty(),
           "no DisplayName or Comment: empty title, note");
  const auto* d7 = findRule(listing, "{C}");
  c.expect(d7 && d7->title.empty() && d7->note == "%SystemRoot%\\x",
           "DisplayName as DWORD: empty title; expandable Comment: unexpanded text",
           d7 ? d7->title + "|" + d7->note : "missing");
  const auto* d = findRule(listing, "{D}");
  c.expect(d && d->title == "Gr\u00fc\u00dfe \u2603" && d->note.empty(),
           "UTF-16 DisplayName reads as UTF-8; binary Comment as empty", d ? d->title : "missing");

  // Over an existing key: the five values rewritten, the others kept.
  if (HKEY k = openKey(tree.rule("{E}"))) {
    putDword(k, L"Version", 7);
    putDword(k, L"ConfigOptions", 2);
    putRaw(k, L"DisplayName", REG_SZ, std::wstring_view(L"old\0", 4));
    putRaw(k, L"Name", REG_MULTI_SZ, std::wstring_view(L".a\0.b\0\0", 7));
    putRaw(k, L"Comment", REG_SZ, std::wstring_view(L"keep me\0", 8));
    putDword(k, L"Extra", 5);
    RegCloseKey(k);
  }
  c.outcome(wincall::writeRuleAt(base, "{E}", ".zone.example", "127.0.0.1", "Orna Net"), "ok",
            "writeRule over an existing key");
  expectWritten(c, tree, "{E}", "existing key");
  const Value extra = readValue(tree.rule("{E}"), L"Extra");
  c.expect(extra.type == REG_DWORD && extra.number == 5, "existing key: its other value stays");
  c.expect(valueCount(tree.rule("{E}")) == 7, "existing key: seven values in all");
  listing = wincall::rulesAt(base);
  const auto* e = findRule(listing, "{E}");
  c.expect(e && e->title == "Orna Net" && e->note == "keep me",
           "existing key lists its new title and kept note");

  // Bad input fails before anything is touched.
  c.outcome(wincall::writeRuleAt(base, "", ".zone.example", "127.0.0.1", "Orna Net"),
            "error win32:87", "writeRule with an empty key");
  c.expect(valueCount(base) == 0, "empty key: nothing written into the base key");
  c.outcome(wincall::writeRuleAt(base, "{F}\\sub", ".z", "127.0.0.1", "Orna Net"), "error win32:87",
            "writeRule with a key holding a backslash");
  c.expect(!keyExists(tree.rule("{F}")), "backslash key: no key made");
  c.outcome(wincall::writeRuleAt(base, "{G}", ".z", std::string("127.0.0.1\0x", 11), "Orna Net"),
            "error win32:87", "writeRule with a NUL in the server text");
  c.outcome(wincall::writeRuleAt(base, "{G}", ".z", "127.0.0.1", "Orna \xff"), "error win32:1113",
            "writeRule with invalid UTF-8");
  c.expect(!keyExists(tree.rule("{G}")), "bad texts: no key made");
  c.outcome(wincall::deleteRuleAt(base, ""), "error win32:87", "deleteRule with an empty key");
  c.expect(keyExists(base), "empty key: the base key stays");

  c.outcome(wincall::deleteRuleAt(base, "{A}"), "ok", "deleteRule of a present key");
  c.expect(!keyExists(tree.rule("{A}")), "deleted key is gone");
  c.outcome(wincall::deleteRuleAt(base, "{A}"), "ok", "deleteRule of the same key again");
  c.outcome(wincall::deleteRuleAt(base, "{never}"), "ok", "deleteRule of a key never made");
  listing = wincall::rulesAt(base);
  c.expect(!listing.err && listing.rules.size() == 4 && !findRule(listing, "{A}"),
           "the listing after the delete lacks only it");

  // The policy table's own path: read, and a delete that finds nothing.
  auto system = wincall::rules();
  c.expect(!system.err, "rules of the system's table: no error", system.err.text());
  const std::string missing = "{brisel-wincall-test-" + std::to_string(GetCurrentProcessId()) + "}";
  c.outcome(wincall::deleteRule(missing), "ok",
            "deleteRule of a missing key in the system's table");
}

// ---- resolver --------------------------------------------------------------

using wincall::DnsQueryRequest;
using wincall::DnsQueryResult;

// What the query double saw and hands back.
struct QueryDouble {
  DnsQueryRequest seen{};
  std::wstring name;
  int calls = 0;
  LONG status = 0;
  LONG queryStatus = 0;
  DNS_RECORDW* records = nullptr;
} queryDouble;

LONG WINAPI fakeQuery(const DnsQueryRequest* request, DnsQueryResult* result, void* cancel) {
  ++queryDouble.calls;
  queryDouble.seen = *request;
  queryDouble.name = request->queryName ? request->queryName : L"";
  if (cancel || result->version != wincall::kDnsQueryResultsVersion1)
    return ERROR_INVALID_PARAMETER;
  result->queryStatus = queryDouble.queryStatus;
  result->queryRecords = queryDouble.records;
  return queryDouble.status;
}

// A record list as the DNS client makes it (freed with DnsFree): A 10.1.2.3,
// a CNAME, A 10.1.2.4.
DNS_RECORDW* clientRecords() {
  DNS_RECORDW records[3] = {};
  wchar_t name[] = L"node.zone.example";
  wchar_t alias[] = L"other.zone.example";
  const BYTE first[4] = {10, 1, 2, 3};
  const BYTE second[4] = {10, 1, 2, 4};
  for (auto& r : records) {
    r.pName = name;
    r.Flags.S.CharSet = DnsCharSetUnicode;
  }
  records[0].wType = DNS_TYPE_A;
  records[0].wDataLength = sizeof(DNS_A_DATA);
  std::memcpy(&records[0].Data.A.IpAddress, first, 4);
  records[0].pNext = &records[1];
  records[1].wType = DNS_TYPE_CNAME;
  records[1].wDataLength = sizeof(DNS_PTR_DATAW);
  records[1].Data.CNAME.pNameHost = alias;
  records[1].pNext = &records[2];
  records[2].wType = DNS_TYPE_A;
  records[2].wDataLength = sizeof(DNS_A_DATA);
  std::memcpy(&records[2].Data.A.IpAddress, second, 4);
  return reinterpret_cast<DNS_RECORDW*>(DnsRecordSetCopyEx(reinterpret_cast<PDNS_RECORD>(records),
                                                           DnsCharSetUnicode, DnsCharSetUnicode));
}

DWORD flushError = 0;
BOOL flushResult = FALSE;
BOOL WINAPI fakeFlush() {
  if (flushError) SetLastError(flushError);
  return flushResult;
}

void checkResolver(Checks& c) {
  // As Wine has them: DnsQueryEx is a stub that fails; DnsFlushResolverCache
  // a VOID stub, so what its BOOL reads as is whatever the stub left behind.
  auto wine = wincall::query("node.zone.example");
  c.expect(!wine && wine.error().as<reason::SystemCode>(),
           "query under Wine fails with a system code", reason::outcome(wine.error()));
  const base::Error flushed = wincall::flush();
  const std::string word = reason::outcome(flushed);
  c.expect(word == "ok" || word == "refused false" ||
               (flushed.as<reason::SystemCode>() && word.rfind("error ", 0) == 0),
           "flush under Wine ends with ok, refused false or a system code",
           word + " / " + flushed.text());

  // The request as the query makes it, and the A records of the answer.
  queryDouble = {};
  queryDouble.records = clientRecords();
  c.expect(queryDouble.records != nullptr, "the DNS client copies a record list");
  auto found = wincall::queryWith(fakeQuery, "node.zone.example");
  const auto& seen = queryDouble.seen;
  c.expect(seen.version == 1 && queryDouble.name == L"node.zone.example" &&
               seen.queryType == DNS_TYPE_A && seen.queryOptions == 0x1008 && !seen.dnsServerList &&
               seen.interfaceIndex == 0 && !seen.completionRoutine,
           "query asks version 1, type A, options 0x1008, no servers, interface 0, synchronous");
  std::string addresses;
  if (found) {
    for (const auto& a : *found) addresses += a.to_string() + " ";
  }
  c.expect(found && addresses == "10.1.2.3 10.1.2.4 ",
           "query gives the A records' addresses in list order, others skipped", addresses);

  // Failures: the call's code, else the result's status; a list handed back
  // with a failure is freed as well.
  queryDouble = {};
  queryDouble.status = 9003;
  c.outcome(wincall::queryWith(fakeQuery, "gone.zone.example").error(), "error win32:9003",
            "query whose call fails");
  queryDouble = {};
  queryDouble.queryStatus = 9003;
  queryDouble.records = clientRecords();
  c.outcome(wincall::queryWith(fakeQuery, "gone.zone.example").error(), "error win32:9003",
            "query whose result has a status, with records");
  queryDouble = {};
  queryDouble.status = 1460;
  queryDouble.records = clientRecords();
  c.outcome(wincall::queryWith(fakeQuery, "slow.zone.example").error(), "error win32:1460",
            "query whose call fails, with records");
  queryDouble = {};
  c.outcome(wincall::queryWith(fakeQuery, std::string("a\0b", 3)).error(), "error win32:87",
            "query of a name holding a NUL");
  c.expect(queryDouble.calls == 0, "a name holding a NUL is never queried");
  queryDouble = {};
  auto empty = wincall::queryWith(fakeQuery, "none.zone.example");
  c.expect(empty && empty->empty(), "query with no records: no addresses, no error");

  flushResult = TRUE;
  flushError = 0;
  c.outcome(wincall::flushWith(fakeFlush), "ok", "flush returning true");
  flushResult = FALSE;
  flushError = 5;
  c.outcome(wincall::flushWith(fakeFlush), "error win32:5", "flush false with a system code");
  flushError = 0;
  SetLastError(6);  // stale, from an earlier call
  c.outcome(wincall::flushWith(fakeFlush), "refused false", "flush false without a system code");
}

// ---- iphelper --------------------------------------------------------------

constexpr std::uint64_t kLuid = 0x0123456789ABCDEF;

struct AddressDouble {
  MIB_UNICASTIPADDRESS_ROW seen{};
  int creates = 0;
  DWORD result = 0;
} addressDouble;

// Stands in for the initialiser: a value only it sets, to show it ran first.
VOID WINAPI fakeInitialize(MIB_UNICASTIPADDRESS_ROW* row) {
  std::memset(row, 0, sizeof *row);
  row->PreferredLifetime = 0x5A5A;
  row->OnLinkPrefixLength = 0xFF;
}

DWORD WINAPI fakeCreate(const MIB_UNICASTIPADDRESS_ROW* row) {
  ++addressDouble.creates;
  addressDouble.seen = *row;
  return addressDouble.result;
}

struct InterfaceDouble {
  MIB_IPINTERFACE_ROW seen{};
  DWORD result = 0;
} interfaceDouble;

DWORD WINAPI fakeGetInterface(MIB_IPINTERFACE_ROW* row) {
  interfaceDouble.seen = *row;
  if (interfaceDouble.result) return interfaceDouble.result;
  row->NlMtu = 1280;
  row->SitePrefixLength = 64;
  return 0;
}

DWORD WINAPI fakeSetInterface(MIB_IPINTERFACE_ROW* row) {
  interfaceDouble.seen = *row;
  return interfaceDouble.result;
}

bool names(const base::Error& err, std::string_view procedure) {
  return err.text().find(procedure) != std::string::npos;
}

void checkIphelper(Checks& c) {
  const auto address = boost::asio::ip::make_address_v4("10.9.8.7");

  // As Wine has them: none of the four procedures.
  const base::Error added = wincall::addAddress(kLuid, address, 24);
  c.expect(reason::outcome(added) == "error win32:127" &&
               names(added, "InitializeUnicastIpAddressEntry"),
           "addAddress under Wine names its missing procedure", added.text());
  auto read = wincall::ipv4Interface(kLuid);
  c.expect(!read && reason::outcome(read.error()) == "error win32:127" &&
               names(read.error(), "GetIpInterfaceEntry"),
           "ipv4Interface under Wine names its missing procedure", read.error().text());
  const base::Error written = wincall::setIpv4Interface(MIB_IPINTERFACE_ROW{});
  c.expect(reason::outcome(written) == "error win32:127" && names(written, "SetIpInterfaceEntry"),
           "setIpv4Interface under Wine names its missing procedure", written.text());

  // The address row: initialised, then address, LUID, lifetime, prefix, state.
  addressDouble = {};
  c.outcome(wincall::addAddressWith(fakeInitialize, fakeCreate, kLuid, address, 24), "ok",
            "addAddress with the procedures");
  const auto& row = addressDouble.seen;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&row.Address.Ipv4.sin_addr);
  c.expect(row.Address.Ipv4.sin_family == AF_INET && bytes[0] == 10 && bytes[1] == 9 &&
               bytes[2] == 8 && bytes[3] == 7,
           "address row: IPv4 10.9.8.7");
  c.expect(row.InterfaceLuid.Value == kLuid && row.ValidLifetime == 0xFFFFFFFF &&
               row.OnLinkPrefixLength == 24 && row.DadState == IpDadStatePreferred,
           "address row: LUID, infinite valid lifetime, prefix 24, preferred");
  c.expect(row.PreferredLifetime == 0x5A5A, "address row: built on the initialiser's row");
  addressDouble = {};
  addressDouble.result = 5010;
  c.outcome(wincall::addAddressWith(fakeInitialize, fakeCreate, kLuid, address, 32),
            "error win32:5010", "addAddress whose create fails");
  addressDouble = {};
  c.outcome(wincall::addAddressWith(fakeInitialize, fakeCreate, kLuid, address, 33),
            "error win32:87", "addAddress with prefix 33");
  c.outcome(wincall::addAddressWith(fakeInitialize, fakeCreate, kLuid, address, -1),
            "error win32:87", "addAddress with prefix -1");
  c.expect(addressDouble.creates == 0, "a bad prefix is never created");

  interfaceDouble = {};
  auto got = wincall::ipv4InterfaceWith(fakeGetInterface, kLuid);
  c.expect(
      interfaceDouble.seen.Family == AF_INET && interfaceDouble.seen.InterfaceLuid.Value == kLuid,
      "ipv4Interface asks for family IPv4 of the LUID");
  c.expect(got && got->NlMtu == 1280, "ipv4Interface gives the row as filled in");
  interfaceDouble.result = 1168;
  c.outcome(wincall::ipv4InterfaceWith(fakeGetInterface, kLuid).error(), "error win32:1168",
            "ipv4Interface whose read fails");

  interfaceDouble = {};
  MIB_IPINTERFACE_ROW change{};
  change.Family = AF_INET;
  change.NlMtu = 1400;
  change.SitePrefixLength = 64;
  c.outcome(wincall::setIpv4InterfaceWith(fakeSetInterface, change), "ok",
            "setIpv4Interface with the procedure");
  c.expect(interfaceDouble.seen.SitePrefixLength == 0 && interfaceDouble.seen.NlMtu == 1400,
           "setIpv4Interface writes the row with its site prefix length cleared");
  interfaceDouble.result = 87;
  c.outcome(wincall::setIpv4InterfaceWith(fakeSetInterface, change), "error win32:87",
            "setIpv4Interface whose write fails");
}

// ---- changes ---------------------------------------------------------------

// Stands in for IP Helper's registrations: keeps each callback and context
// as Windows would, hands out handles, and counts their cancellations.
struct ChangeDouble {
  PUNICAST_IPADDRESS_CHANGE_CALLBACK address = nullptr;
  PIPFORWARD_CHANGE_CALLBACK route = nullptr;
  PVOID addressContext = nullptr, routeContext = nullptr;
  ADDRESS_FAMILY families[2] = {};
  BOOLEAN initial[2] = {};
  DWORD routeResult = 0;
  std::vector<HANDLE> cancelled;
} changeDouble;

HANDLE const kAddressHandle = reinterpret_cast<HANDLE>(0xA1),
             kRouteHandle = reinterpret_cast<HANDLE>(0xB2);

DWORD WINAPI fakeNotifyAddress(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                               PVOID context, BOOLEAN initial, HANDLE* handle) {
  changeDouble.address = callback;
  changeDouble.addressContext = context;
  changeDouble.families[0] = family;
  changeDouble.initial[0] = initial;
  *handle = kAddressHandle;
  return 0;
}

DWORD WINAPI fakeNotifyRoute(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback,
                             PVOID context, BOOLEAN initial, HANDLE* handle) {
  if (changeDouble.routeResult) return changeDouble.routeResult;
  changeDouble.route = callback;
  changeDouble.routeContext = context;
  changeDouble.families[1] = family;
  changeDouble.initial[1] = initial;
  *handle = kRouteHandle;
  return 0;
}

DWORD WINAPI fakeCancel(HANDLE handle) {
  changeDouble.cancelled.push_back(handle);
  return 0;
}

// Calls `fn` on a thread of its own, as Windows calls the callbacks, and
// waits for it.
template <class Fn>
void onAnotherThread(Fn fn) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        (*static_cast<Fn*>(p))();
        return 0;
      },
      &fn, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void checkChanges(Checks& c) {
  // As Wine has them.
  std::atomic<int> told{0};
  {
    auto real = wincall::ChangeWatch::create([&] { ++told; });
    c.expect(real.ok() || names(real.error(), "Notify"),
             "the watch with Wine's procedures starts, or names the one that failed",
             real.ok() ? "started" : real.error().text());
  }

  const wincall::ChangeProcs procs{fakeNotifyAddress, fakeNotifyRoute, fakeCancel};
  changeDouble = {};
  told = 0;
  {
    auto watch = wincall::watchChangesWith(procs, [&] { ++told; });
    c.expect(watch.ok(), "the watch with the procedures starts");
    c.expect(changeDouble.families[0] == AF_INET && changeDouble.families[1] == AF_INET &&
                 !changeDouble.initial[0] && !changeDouble.initial[1],
             "both registrations are for IPv4, without the initial notification");
    onAnotherThread([] {
      changeDouble.address(changeDouble.addressContext, nullptr, MibAddInstance);
      changeDouble.route(changeDouble.routeContext, nullptr, MibDeleteInstance);
      changeDouble.address(changeDouble.addressContext, nullptr, MibParameterNotification);
    });
    c.expect(told == 3, "every notification, of either kind, is told", std::to_string(told.load()));
    c.expect(changeDouble.cancelled.empty(), "nothing is cancelled while the watch lives");
  }
  c.expect(changeDouble.cancelled == std::vector<HANDLE>{kRouteHandle, kAddressHandle},
           "the watch's end cancels both registrations");

  changeDouble = {};
  changeDouble.routeResult = 87;
  auto failed = wincall::watchChangesWith(procs, [] {});
  c.outcome(failed.ok() ? base::Error() : failed.error(), "error win32:87",
            "a route registration that fails fails the watch");
  c.expect(!failed.ok() && names(failed.error(), "NotifyRouteChange2"),
           "the failure names NotifyRouteChange2");
  c.expect(changeDouble.cancelled == std::vector<HANDLE>{kAddressHandle},
           "the address registration made before it is cancelled");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view group = argc == 2 ? argv[1] : "";
  Checks checks;
  if (group == "nrpt") {
    checkNrpt(checks);
  } else if (group == "resolver") {
    checkResolver(checks);
  } else if (group == "iphelper") {
    checkIphelper(checks);
  } else if (group == "changes") {
    checkChanges(checks);
  } else if (group == "firewall") {
    wincall::checkFirewall(checks);
  } else {
    std::fprintf(stderr, "usage: wincall_wine_test <nrpt|resolver|iphelper|changes|firewall>\n");
    return 2;
  }
  return checks.exitCode();
}
