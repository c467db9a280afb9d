// Test-only: a stand-in for iphlpapi.dll with the four IP Helper calls that
// Wine lacks and the node makes, for the one adapter of the wintun.dll
// stand-in (standin_win.h); every other export forwards to Wine's own DLL
// under another name (iphlpapi_standin.def, completed by the build).
//
// It behaves as Windows does where the node depends on it: an address row is
// checked as CreateUnicastIpAddressEntry checks it, an interface row reads
// back as it was written, and every read reports the site prefix length 64
// that Windows gives an IPv4 row, which a write must set back to 0. Only
// IPv4 is carried. Errors are the documented codes: 87 for a bad argument,
// 1168 for an interface that does not exist (or whose adapter was closed),
// 5010 for an address already there.
//
// Each call appends one line to the stand-ins' log (standin_win.h):
//   InitializeUnicastIpAddressEntry
//   CreateUnicastIpAddressEntry family=2 address=A prefix=N luid=L index=I
//       valid=V preferred=P dad=D prefixorigin=O suffixorigin=S skipassource=K -> CODE
//   GetIpInterfaceEntry family=2 luid=L index=I -> CODE [mtu=M site=S]
//   SetIpInterfaceEntry family=2 luid=L index=I mtu=M site=S changed=F,G -> CODE
// where "changed" names the members that differ from the row last read.
// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system/testing/standin_win.h"

namespace {

constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;   // 87
constexpr DWORD kNotFound = ERROR_NOT_FOUND;                   // 1168
constexpr DWORD kAlreadyExists = ERROR_OBJECT_ALREADY_EXISTS;  // 5010
constexpr NET_IFINDEX kAdapterIndex = 17;
constexpr ULONG kReportedSitePrefixLength = 64;
constexpr ULONG kMinIpv4Mtu = 576;
constexpr UINT8 kIllegalPrefixLength = 255;
constexpr std::uint8_t kUnchangedOrigin = 16;  // IpPrefixOriginUnchanged, IpSuffixOriginUnchanged

// The members of an interface row, for "changed".
struct Member {
  const char* name;
  std::size_t offset;
  std::size_t size;
};

#define MEMBER(m) \
  Member { #m, offsetof(MIB_IPINTERFACE_ROW, m), sizeof(MIB_IPINTERFACE_ROW::m) }
constexpr Member kMembers[] = {MEMBER(Family),
                               MEMBER(InterfaceLuid),
                               MEMBER(InterfaceIndex),
                               MEMBER(MaxReassemblySize),
                               MEMBER(InterfaceIdentifier),
                               MEMBER(MinRouterAdvertisementInterval),
                               MEMBER(MaxRouterAdvertisementInterval),
                               MEMBER(AdvertisingEnabled),
                               MEMBER(ForwardingEnabled),
                               MEMBER(WeakHostSend),
                               MEMBER(WeakHostReceive),
                               MEMBER(UseAutomaticMetric),
                               MEMBER(UseNeighborUnreachabilityDetection),
                               MEMBER(ManagedAddressConfigurationSupported),
                               MEMBER(OtherStatefulConfigurationSupported),
                               MEMBER(AdvertiseDefaultRoute),
                               MEMBER(RouterDiscoveryBehavior),
                               MEMBER(DadTransmits),
                               MEMBER(BaseReachableTime),
                               MEMBER(RetransmitTime),
                               MEMBER(PathMtuDiscoveryTimeout),
                               MEMBER(LinkLocalAddressBehavior),
                               MEMBER(LinkLocalAddressTimeout),
                               MEMBER(ZoneIndices),
                               MEMBER(SitePrefixLength),
                               MEMBER(Metric),
                               MEMBER(NlMtu),
                               MEMBER(Connected),
                               MEMBER(SupportsWakeUpPatterns),
                               MEMBER(SupportsNeighborDiscovery),
                               MEMBER(SupportsRouterDiscovery),
                               MEMBER(ReachableTime),
                               MEMBER(TransmitOffload),
                               MEMBER(ReceiveOffload),
                               MEMBER(DisableDefaultRoutes)};
#undef MEMBER

// The open adapter as IP Helper knows it.
struct Adapter {
  std::string id;                // the marker's text
  MIB_IPINTERFACE_ROW row;       // as last written, or as first reported
  std::vector<ULONG> addresses;  // IPv4, network order
};

std::mutex mu;
std::optional<Adapter> adapter;  // guarded by mu

// The row of a new Wintun adapter, with values of its own in most members
// so that a write that changes one shows in "changed".
MIB_IPINTERFACE_ROW firstRow() {
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceLuid.Value = sys::standin::kAdapterLuid;
  row.InterfaceIndex = kAdapterIndex;
  row.MaxReassemblySize = 65535;
  row.MinRouterAdvertisementInterval = 200;
  row.MaxRouterAdvertisementInterval = 600;
  row.UseAutomaticMetric = TRUE;
  row.UseNeighborUnreachabilityDetection = TRUE;
  row.RouterDiscoveryBehavior = RouterDiscoveryDhcp;
  row.DadTransmits = 3;
  row.BaseReachableTime = 30000;
  row.RetransmitTime = 1000;
  row.PathMtuDiscoveryTimeout = 600000;
  row.LinkLocalAddressBehavior = LinkLocalDelayed;
  row.LinkLocalAddressTimeout = 6000;
  row.ZoneIndices[ScopeLevelInterface] = kAdapterIndex;
  row.ZoneIndices[ScopeLevelLink] = kAdapterIndex;
  row.Metric = 5;
  row.NlMtu = 65535;
  row.Connected = TRUE;
  row.SupportsNeighborDiscovery = TRUE;
  row.ReachableTime = 31500;
  return row;
}

// The adapter that is open now, made afresh for each new one; none while the
// wintun stand-in has no adapter. Called under mu.
Adapter* openAdapter() {
  const std::string id = sys::standin::openAdapter();
  if (id.empty()) {
    adapter.reset();
    return nullptr;
  }
  if (!adapter || adapter->id != id) adapter = Adapter{id, firstRow(), {}};
  return &*adapter;
}

// Picks the adapter by LUID, else by index, as IP Helper does.
DWORD find(const NET_LUID& luid, NET_IFINDEX index, Adapter*& found) {
  if (luid.Value == 0 && index == 0) return kInvalidParameter;
  found = openAdapter();
  if (!found) return kNotFound;
  const bool match =
      luid.Value != 0 ? luid.Value == sys::standin::kAdapterLuid : index == kAdapterIndex;
  return match ? NO_ERROR : kNotFound;
}

// The adapter of an interface row's family, LUID and index; only IPv4 rows
// exist. Called under mu.
DWORD findInterface(const MIB_IPINTERFACE_ROW& row, Adapter*& found) {
  if (row.Family != AF_INET && row.Family != AF_INET6) return kInvalidParameter;
  const DWORD code = find(row.InterfaceLuid, row.InterfaceIndex, found);
  return !code && row.Family == AF_INET6 ? kNotFound : code;
}

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string n(std::uint64_t value) { return std::to_string(value); }

std::string where(ADDRESS_FAMILY family, const NET_LUID& luid, NET_IFINDEX index) {
  return "family=" + n(family) + " luid=" + hex(luid.Value) + " index=" + n(index);
}

std::string changed(const MIB_IPINTERFACE_ROW& before, const MIB_IPINTERFACE_ROW& after) {
  std::string out;
  for (const Member& m : kMembers) {
    const auto* a = reinterpret_cast<const unsigned char*>(&before) + m.offset;
    const auto* b = reinterpret_cast<const unsigned char*>(&after) + m.offset;
    if (std::memcmp(a, b, m.size) != 0) out += (out.empty() ? "" : ",") + std::string(m.name);
  }
  return out.empty() ? "none" : out;
}

DWORD createAddress(const MIB_UNICASTIPADDRESS_ROW& row) {
  if (row.Address.si_family != AF_INET)
    return row.Address.si_family == AF_INET6 ? kNotFound : kInvalidParameter;
  if (row.OnLinkPrefixLength > 32) return kInvalidParameter;
  if ((row.PrefixOrigin > IpPrefixOriginRouterAdvertisement &&
       row.PrefixOrigin != kUnchangedOrigin) ||
      (row.SuffixOrigin > IpSuffixOriginRandom && row.SuffixOrigin != kUnchangedOrigin) ||
      row.DadState > IpDadStatePreferred) {
    return kInvalidParameter;
  }
  std::lock_guard lock(mu);
  Adapter* found = nullptr;
  if (const DWORD code = find(row.InterfaceLuid, row.InterfaceIndex, found)) return code;
  const ULONG address = row.Address.Ipv4.sin_addr.s_addr;
  if (std::find(found->addresses.begin(), found->addresses.end(), address) !=
      found->addresses.end()) {
    return kAlreadyExists;
  }
  found->addresses.push_back(address);
  return NO_ERROR;
}

}  // namespace

extern "C" {

VOID WINAPI standinInitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) {
  sys::standin::record("InitializeUnicastIpAddressEntry");
  if (!row) return;
  // As documented: lifetimes infinite, origins unchanged, the prefix length
  // an illegal value the caller must replace, all else zero.
  std::memset(row, 0, sizeof *row);
  row->PrefixOrigin = static_cast<NL_PREFIX_ORIGIN>(kUnchangedOrigin);
  row->SuffixOrigin = static_cast<NL_SUFFIX_ORIGIN>(kUnchangedOrigin);
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
  row->OnLinkPrefixLength = kIllegalPrefixLength;
}

DWORD WINAPI standinCreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (!row) {
    sys::standin::record("CreateUnicastIpAddressEntry (no row) -> 87");
    return kInvalidParameter;
  }
  const DWORD code = createAddress(*row);
  // Formatted here: this DLL imports nothing of Winsock, which imports it.
  const auto* b = reinterpret_cast<const unsigned char*>(&row->Address.Ipv4.sin_addr);
  const std::string address = n(b[0]) + "." + n(b[1]) + "." + n(b[2]) + "." + n(b[3]);
  sys::standin::record(
      "CreateUnicastIpAddressEntry family=" + n(row->Address.si_family) + " address=" + address +
      " prefix=" + n(row->OnLinkPrefixLength) + " luid=" + hex(row->InterfaceLuid.Value) +
      " index=" + n(row->InterfaceIndex) + " valid=" + n(row->ValidLifetime) +
      " preferred=" + n(row->PreferredLifetime) + " dad=" + n(row->DadState) +
      " prefixorigin=" + n(row->PrefixOrigin) + " suffixorigin=" + n(row->SuffixOrigin) +
      " skipassource=" + n(row->SkipAsSource) + " -> " + n(code));
  return code;
}

DWORD WINAPI standinGetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  if (!row) {
    sys::standin::record("GetIpInterfaceEntry (no row) -> 87");
    return kInvalidParameter;
  }
  const std::string asked = where(row->Family, row->InterfaceLuid, row->InterfaceIndex);
  std::unique_lock lock(mu);
  Adapter* found = nullptr;
  const DWORD code = findInterface(*row, found);
  if (!code) {
    *row = found->row;
    row->SitePrefixLength = kReportedSitePrefixLength;
    found->row = *row;  // "changed" is against what was read
  }
  lock.unlock();
  sys::standin::record("GetIpInterfaceEntry " + asked + " -> " + n(code) +
                       (code ? "" : " mtu=" + n(row->NlMtu) + " site=" + n(row->SitePrefixLength)));
  return code;
}

DWORD WINAPI standinSetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  if (!row) {
    sys::standin::record("SetIpInterfaceEntry (no row) -> 87");
    return kInvalidParameter;
  }
  std::string difference = "?";
  std::unique_lock lock(mu);
  Adapter* found = nullptr;
  DWORD code = findInterface(*row, found);
  if (!code) {
    difference = changed(found->row, *row);
    // An IPv4 row has no site prefix: Windows takes only 0 for it.
    if (row->SitePrefixLength != 0 || row->NlMtu < kMinIpv4Mtu) code = kInvalidParameter;
  }
  if (!code) found->row = *row;
  lock.unlock();
  sys::standin::record("SetIpInterfaceEntry " +
                       where(row->Family, row->InterfaceLuid, row->InterfaceIndex) +
                       " mtu=" + n(row->NlMtu) + " site=" + n(row->SitePrefixLength) +
                       " changed=" + difference + " -> " + n(code));
  return code;
}

}  // extern "C"
