// The IP Helper rows of the adapter through wincall's calls.
#include "system/wintun_win.h"
#include "wincall/iphelper.h"

namespace sys {

namespace {

// Carries the MTU between InterfaceRow and the system's own row, which travels along in `native`
// from ipv4Interface to setIpv4Interface.
class WindowsIpHelper : public IpHelper {
 public:
  base::Error addAddress(std::uint64_t luid, boost::asio::ip::address_v4 address,
                         int prefixLength) override {
    return wincall::addAddress(luid, address, prefixLength);
  }

  base::Result<InterfaceRow> ipv4Interface(std::uint64_t luid) override {
    auto row = wincall::ipv4Interface(luid);
    if (!row) return row.error();
    return InterfaceRow{row->NlMtu, *row};
  }

  base::Error setIpv4Interface(const InterfaceRow& row) override {
    // The pointer form of any_cast gives null when `native` is empty or holds another type, so
    // that becomes an error and not an exception.
    const auto* native = std::any_cast<MIB_IPINTERFACE_ROW>(&row.native);
    if (!native) return base::Error("SetIpInterfaceEntry: not an interface row of this system");
    MIB_IPINTERFACE_ROW changed = *native;
    // The caller's MTU replaces the stored one: a row read with 1500 and set to 1400 is written
    // with 1400.
    changed.NlMtu = row.mtu;
    return wincall::setIpv4Interface(changed);
  }
};

}  // namespace

std::shared_ptr<IpHelper> windowsIpHelper() { return std::make_shared<WindowsIpHelper>(); }

}  // namespace sys
