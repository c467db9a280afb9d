// The IP Helper and DNS client stand-ins under Wine, called as any program
// calls iphlpapi.dll and dnsapi.dll, in a prefix that has them
// (scripts/with-wine-standins.sh) and with the wintun.dll stand-in beside
// this program (wine_test.sh standins). What brisel_wine_system relies on
// them for: the documented codes for bad rows, an interface row that reads
// back as written with the site prefix length Windows reports, a write that
// takes only 0 for it, and state that goes with each adapter.
// Exits 0 when every check held, 1 otherwise.
// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <netioapi.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "system/testing/standin_win.h"
#include "system/wintun_win.h"
#include "wincall/calls_win.h"
#include "wincall/dns_query_win.h"
#include "wincall/iphelper_win.h"
#include "wincall/testing/wine_checks_win.h"

namespace {

using wincall::Checks;

constexpr DWORD kOk = 0, kBad = 87, kNotFound = 1168, kExists = 5010;
constexpr std::uint64_t kLuid = sys::standin::kAdapterLuid;
constexpr NET_IFINDEX kIndex = 17;  // the stand-in adapter's

struct Procs {
  wincall::InitializeUnicastEntryProc init;
  wincall::CreateUnicastEntryProc create;
  wincall::GetInterfaceEntryProc get;
  wincall::SetInterfaceEntryProc set;
  wincall::DnsQueryExProc query;
  BOOL(WINAPI* flush)();
};

std::shared_ptr<sys::AdapterTun> makeAdapter(Checks& c) {
  auto made = sys::wintunDriver()->createAdapter(
      {std::string(sys::kAdapterName), std::string(sys::kTunnelType), sys::kAdapterGuid, 1352});
  c.expect(made.ok(), "the wintun stand-in makes an adapter", made.error().text());
  return made.ok() ? *made : nullptr;
}

MIB_IPINTERFACE_ROW asking(ADDRESS_FAMILY family, std::uint64_t luid, NET_IFINDEX index) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = family;
  row.InterfaceLuid.Value = luid;
  row.InterfaceIndex = index;
  return row;
}

MIB_UNICASTIPADDRESS_ROW address(const Procs& p, const char* dotted, int prefix) {
  MIB_UNICASTIPADDRESS_ROW row;
  p.init(&row);
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = inet_addr(dotted);
  row.InterfaceLuid.Value = kLuid;
  row.OnLinkPrefixLength = static_cast<UINT8>(prefix);
  row.DadState = IpDadStatePreferred;
  return row;
}

std::string code(DWORD value) { return std::to_string(value); }

void checkInterfaceRows(Checks& c, const Procs& p) {
  const struct {
    const char* what;
    MIB_IPINTERFACE_ROW row;
    DWORD want;
  } reads[] = {
      {"by LUID", asking(AF_INET, kLuid, 0), kOk},
      {"by index", asking(AF_INET, 0, kIndex), kOk},
      {"with neither LUID nor index", asking(AF_INET, 0, 0), kBad},
      {"of no family", asking(AF_UNSPEC, kLuid, 0), kBad},
      {"of IPv6 (IPv4 only)", asking(AF_INET6, kLuid, 0), kNotFound},
      {"of another LUID", asking(AF_INET, kLuid + 1, 0), kNotFound},
  };
  for (auto r : reads) {
    const DWORD got = p.get(&r.row);
    c.expect(got == r.want, std::string("GetIpInterfaceEntry ") + r.what, code(got));
  }
  MIB_IPINTERFACE_ROW row = asking(AF_INET, kLuid, 0);
  const DWORD read = p.get(&row);
  c.expect(read == kOk && row.SitePrefixLength == 64 && row.NlMtu == 65535 &&
               row.InterfaceIndex == kIndex,
           "an IPv4 row reads with site prefix length 64",
           code(row.SitePrefixLength) + " mtu " + code(row.NlMtu));

  const auto changed = [&](ULONG site, ULONG mtu, std::uint64_t luid) {
    MIB_IPINTERFACE_ROW w = row;
    w.SitePrefixLength = site;
    w.NlMtu = mtu;
    w.InterfaceLuid.Value = luid;
    return w;
  };
  const struct {
    const char* what;
    MIB_IPINTERFACE_ROW row;
    DWORD want;
  } writes[] = {
      {"as read (site prefix length 64)", changed(64, 1352, kLuid), kBad},
      {"with an MTU below 576", changed(0, 575, kLuid), kBad},
      {"of another LUID", changed(0, 1352, kLuid + 1), kNotFound},
      {"with site prefix length 0 and MTU 1352", changed(0, 1352, kLuid), kOk},
  };
  for (auto w : writes) {
    const DWORD got = p.set(&w.row);
    c.expect(got == w.want, std::string("SetIpInterfaceEntry ") + w.what, code(got));
  }
  MIB_IPINTERFACE_ROW again = asking(AF_INET, kLuid, 0);
  const DWORD reread = p.get(&again);
  c.expect(reread == kOk && again.NlMtu == 1352 && again.SitePrefixLength == 64,
           "the row reads back as written, the site prefix length as Windows reports it",
           code(again.NlMtu) + " site " + code(again.SitePrefixLength));
}

void checkAddressRows(Checks& c, const Procs& p) {
  MIB_UNICASTIPADDRESS_ROW fresh;
  std::memset(&fresh, 0xA5, sizeof fresh);
  p.init(&fresh);
  c.expect(fresh.OnLinkPrefixLength == 255 && fresh.ValidLifetime == 0xFFFFFFFF &&
               fresh.PreferredLifetime == 0xFFFFFFFF && fresh.PrefixOrigin == 16 &&
               fresh.SuffixOrigin == 16 && fresh.InterfaceLuid.Value == 0 && fresh.DadState == 0,
           "InitializeUnicastIpAddressEntry: the documented defaults, the rest zero");

  const auto with = [&](auto change) {
    auto row = address(p, "10.9.8.7", 24);
    change(row);
    return row;
  };
  const struct {
    const char* what;
    MIB_UNICASTIPADDRESS_ROW row;
    DWORD want;
  } creates[] = {
      {"as the node makes it", with([](auto&) {}), kOk},
      {"the same address again", with([](auto&) {}), kExists},
      {"with the prefix length as initialised", with([](auto& r) { r.OnLinkPrefixLength = 255; }),
       kBad},
      {"with prefix length 33", with([](auto& r) { r.OnLinkPrefixLength = 33; }), kBad},
      {"of no family", with([](auto& r) { r.Address.si_family = AF_UNSPEC; }), kBad},
      {"with neither LUID nor index", with([](auto& r) { r.InterfaceLuid.Value = 0; }), kBad},
      {"of another LUID", with([](auto& r) { r.InterfaceLuid.Value = kLuid + 1; }), kNotFound},
      {"of another address", address(p, "10.9.8.8", 24), kOk},
  };
  for (const auto& k : creates) {
    const DWORD got = p.create(&k.row);
    c.expect(got == k.want, std::string("CreateUnicastIpAddressEntry ") + k.what, code(got));
  }
}

void checkResolver(Checks& c, const Procs& p) {
  using wincall::DnsQueryRequest;
  using wincall::DnsQueryResult;
  const auto request = [](ULONG version, void* routine) {
    DnsQueryRequest r{};
    r.version = version;
    r.queryName = L"nobody.zone.example";
    r.queryType = 1;
    r.queryOptions = 0x1008;
    r.completionRoutine = routine;
    return r;
  };
  int context = 0;
  const struct {
    const char* what;
    DnsQueryRequest request;
    LONG want;
  } queries[] = {
      {"of a name no rule covers", request(1, nullptr), 9003},
      {"of request version 2", request(2, nullptr), 87},
      {"with a completion routine", request(1, &context), 50},
  };
  for (const auto& q : queries) {
    DnsQueryResult result{};
    result.version = 1;
    const LONG got = p.query(&q.request, &result, nullptr);
    c.expect(got == q.want && (got != 9003 || result.queryStatus == 9003),
             std::string("DnsQueryEx ") + q.what, code(got));
  }
  c.expect(p.query(nullptr, nullptr, nullptr) == 87, "DnsQueryEx without a request");
  c.expect(p.flush() == TRUE, "DnsFlushResolverCache returns TRUE");
}

std::string log() {
  std::ifstream in(sys::standin::env("BRISEL_STANDIN_LOG"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  Checks c;
  auto iphlpapi = wincall::SystemLibrary::create("iphlpapi.dll");
  auto dnsapi = wincall::SystemLibrary::create("dnsapi.dll");
  if (!iphlpapi || !dnsapi) {
    c.expect(false, "the system's iphlpapi.dll and dnsapi.dll load");
    return c.exitCode();
  }
  auto init =
      iphlpapi->procedure<wincall::InitializeUnicastEntryProc>("InitializeUnicastIpAddressEntry");
  auto create = iphlpapi->procedure<wincall::CreateUnicastEntryProc>("CreateUnicastIpAddressEntry");
  auto get = iphlpapi->procedure<wincall::GetInterfaceEntryProc>("GetIpInterfaceEntry");
  auto set = iphlpapi->procedure<wincall::SetInterfaceEntryProc>("SetIpInterfaceEntry");
  auto query = dnsapi->procedure<wincall::DnsQueryExProc>("DnsQueryEx");
  auto flush = dnsapi->procedure<BOOL(WINAPI*)()>("DnsFlushResolverCache");
  if (!init || !create || !get || !set || !query || !flush) {
    c.expect(false, "the stand-ins are in the prefix (scripts/with-wine-standins.sh)");
    return c.exitCode();
  }
  const Procs p{*init, *create, *get, *set, *query, *flush};

  MIB_IPINTERFACE_ROW none = asking(AF_INET, kLuid, 0);
  c.expect(p.get(&none) == kNotFound, "no interface before the adapter is made");
  auto adapter = makeAdapter(c);
  if (!adapter) return c.exitCode();
  checkInterfaceRows(c, p);
  checkAddressRows(c, p);
  c.expect(log().find("changed=SitePrefixLength,NlMtu -> 0\n") != std::string::npos,
           "the log names what a write changed against the row read");

  adapter->close();
  MIB_IPINTERFACE_ROW gone = asking(AF_INET, kLuid, 0);
  c.expect(p.get(&gone) == kNotFound, "no interface once the adapter is closed");
  adapter = makeAdapter(c);
  if (!adapter) return c.exitCode();
  const auto row = address(p, "10.9.8.7", 24);
  c.expect(p.create(&row) == kOk, "a new adapter has none of the old one's addresses");
  MIB_IPINTERFACE_ROW reset = asking(AF_INET, kLuid, 0);
  c.expect(p.get(&reset) == kOk && reset.NlMtu == 65535, "nor its interface row");
  adapter->close();

  checkResolver(c, p);
  return c.exitCode();
}
