// IP Helper's unicast address and IP interface rows. The procedures are
// looked up in iphlpapi.dll for each call: Wine lacks all four, and a static
// import of a missing one aborts the process at its first call.
#include "wincall/iphelper_win.h"

#include <cstring>
#include <string>

#include "wincall/calls_win.h"

namespace wincall {
namespace {

constexpr char kLibrary[] = "iphlpapi.dll";
constexpr ULONG kInfinite = 0xFFFFFFFF;  // a lifetime that never ends
constexpr int kMaxPrefixLength = 32;

}  // namespace

base::Error addAddressWith(InitializeUnicastEntryProc initialize, CreateUnicastEntryProc create,
                           std::uint64_t luid, boost::asio::ip::address_v4 address,
                           int prefixLength) {
  if (prefixLength < 0 || prefixLength > kMaxPrefixLength) {
    return failure(
        "CreateUnicastIpAddressEntry (prefix length " + std::to_string(prefixLength) + ")",
        kInvalidParameter);
  }
  MIB_UNICASTIPADDRESS_ROW row;
  initialize(&row);
  row.Address.Ipv4.sin_family = AF_INET;
  const auto bytes = address.to_bytes();
  std::memcpy(&row.Address.Ipv4.sin_addr, bytes.data(), bytes.size());
  row.InterfaceLuid.Value = luid;
  row.ValidLifetime = kInfinite;
  row.OnLinkPrefixLength = static_cast<UINT8>(prefixLength);
  row.DadState = IpDadStatePreferred;
  if (const DWORD code = create(&row)) return failure("CreateUnicastIpAddressEntry", code);
  return {};
}

base::Result<MIB_IPINTERFACE_ROW> ipv4InterfaceWith(GetInterfaceEntryProc get, std::uint64_t luid) {
  // The family and the LUID pick the row; the call fills in the rest.
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceLuid.Value = luid;
  if (const DWORD code = get(&row)) return failure("GetIpInterfaceEntry", code);
  return row;
}

base::Error setIpv4InterfaceWith(SetInterfaceEntryProc set, MIB_IPINTERFACE_ROW row) {
  // The write takes an IPv4 row only with a site prefix length of 0.
  row.SitePrefixLength = 0;
  if (const DWORD code = set(&row)) return failure("SetIpInterfaceEntry", code);
  return {};
}

base::Error addAddress(std::uint64_t luid, boost::asio::ip::address_v4 address, int prefixLength) {
  auto library = SystemLibrary::create(kLibrary);
  if (!library) return library.error();
  auto initialize =
      library->procedure<InitializeUnicastEntryProc>("InitializeUnicastIpAddressEntry");
  if (!initialize) return initialize.error();
  auto create = library->procedure<CreateUnicastEntryProc>("CreateUnicastIpAddressEntry");
  if (!create) return create.error();
  return addAddressWith(*initialize, *create, luid, address, prefixLength);
}

base::Result<MIB_IPINTERFACE_ROW> ipv4Interface(std::uint64_t luid) {
  auto library = SystemLibrary::create(kLibrary);
  if (!library) return library.error();
  auto get = library->procedure<GetInterfaceEntryProc>("GetIpInterfaceEntry");
  if (!get) return get.error();
  return ipv4InterfaceWith(*get, luid);
}

base::Error setIpv4Interface(MIB_IPINTERFACE_ROW row) {
  auto library = SystemLibrary::create(kLibrary);
  if (!library) return library.error();
  auto set = library->procedure<SetInterfaceEntryProc>("SetIpInterfaceEntry");
  if (!set) return set.error();
  return setIpv4InterfaceWith(*set, row);
}

}  // namespace wincall
