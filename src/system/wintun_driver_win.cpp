// Loading wintun.dll and the driver through it, the IP Helper rows through
// wincall, and the interface of this platform made of them.
#include <mutex>
#include <utility>

#include "reason/diag.h"
#include "system/wintun_interface.h"
#include "system/wintun_tun_win.h"
#include "system/wintun_win.h"
#include "wincall/calls_win.h"
#include "wincall/iphelper.h"

namespace sys {

namespace {

// Converts in two calls: the first has no buffer and counts the UTF-16 units, the second fills a
// string of that size. The length is passed explicitly, so the count holds no terminator. Empty
// text returns early because the API rejects a length of zero.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// The length -1 makes the API count the terminator as well: "abc" gives n = 4, the second call
// writes four bytes and the resize leaves three.
std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // 0 means the conversion failed and 1 a lone terminator; both come back as an empty string.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// The library calls this for each message, one at a time.
void WINAPI logMessage(WintunLoggerLevel, DWORD64, LPCWSTR message) {
  reason::write(driverLogLine(narrow(message)));
}

// Resolves `name` into `fn` unless an earlier export was missing.
template <class Fn>
void resolve(HMODULE module, const char* name, Fn& fn, base::Error& err) {
  if (err) return;
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!fn) err = win32Error(std::string("GetProcAddress ") + name, GetLastError());
}

// Holds no state: both methods fetch the process-wide export table first, so the library is loaded
// on first use and a failed load comes back as that method's error.
class WintunDriver : public Driver {
 public:
  base::Result<std::shared_ptr<AdapterTun>> createAdapter(const AdapterSpec& spec) override {
    auto api = wintunApi();
    if (!api) return api.error();
    const std::wstring name = widen(spec.name);
    const std::wstring tunnelType = widen(spec.tunnelType);
    GUID guid{spec.guid.data1, spec.guid.data2, spec.guid.data3, {}};
    // Data4 is a plain C array, so the eight bytes are copied one by one.
    for (std::size_t i = 0; i < spec.guid.data4.size(); ++i) guid.Data4[i] = spec.guid.data4[i];
    return WintunTun::create(*api, name.c_str(), tunnelType.c_str(), guid, spec.mtu);
  }

  base::Error deleteDriver() override {
    auto api = wintunApi();
    if (!api) return api.error();
    if (!(*api)->deleteDriver()) return win32Error("WintunDeleteDriver", GetLastError());
    return base::Error();
  }
};

// Keeps the system's own row type out of the interface: a row travels as its MTU plus an opaque
// copy in `native`.
class WindowsIpHelper : public IpHelper {
 public:
  base::Error addAddress(std::uint64_t luid, boost::asio::ip::address_v4 address,
                         int prefixLength) override {
    return wincall::addAddress(luid, address, prefixLength);
  }

  base::Result<InterfaceRow> ipv4Interface(std::uint64_t luid) override {
    auto row = wincall::ipv4Interface(luid);
    if (!row) return row.error();
    // The whole row goes along, so that a later write can change the MTU and leave the other
    // fields as read.
    return InterfaceRow{row->NlMtu, *row};
  }

  base::Error setIpv4Interface(const InterfaceRow& row) override {
    // The pointer form of any_cast yields null for a foreign row instead of throwing.
    const auto* native = std::any_cast<MIB_IPINTERFACE_ROW>(&row.native);
    if (!native) return base::Error("SetIpInterfaceEntry: not an interface row of this system");
    // `row` is const, so the change is made on a copy; `row.mtu` overrides whatever NlMtu the
    // native row held.
    MIB_IPINTERFACE_ROW changed = *native;
    changed.NlMtu = row.mtu;
    return wincall::setIpv4Interface(changed);
  }
};

}  // namespace

// The code goes into the text and is also passed on by itself: "GetProcAddress X" with 127 gives
// "GetProcAddress X: error 127".
base::Error win32Error(const std::string& what, std::uint32_t code) {
  // The system's message as UTF-8 on one line, whatever the code page.
  return wincall::failure(what + ": error " + std::to_string(code), code);
}

// The lock is held across the whole load, so callers racing for the first use load the library
// once and then share one table. A failure leaves `loaded` null, and the next call tries again
// from the start.
base::Result<const WintunApi*> wintunApi() {
  static std::mutex mu;
  static const WintunApi* loaded = nullptr;  // guarded by mu; never freed
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  // Never the search path: a planted wintun.dll elsewhere must not load.
  HMODULE module = LoadLibraryExW(
      L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return win32Error("LoadLibraryExW wintun.dll", GetLastError());
  WintunApi api{};
  base::Error err;
  // All the lookups share `err`: the first missing export sets it and the rest do nothing, so the
  // error names that export.
  resolve(module, "WintunCreateAdapter", api.createAdapter, err);
  resolve(module, "WintunCloseAdapter", api.closeAdapter, err);
  resolve(module, "WintunDeleteDriver", api.deleteDriver, err);
  resolve(module, "WintunGetAdapterLUID", api.getAdapterLuid, err);
  resolve(module, "WintunSetLogger", api.setLogger, err);
  resolve(module, "WintunStartSession", api.startSession, err);
  resolve(module, "WintunEndSession", api.endSession, err);
  resolve(module, "WintunGetReadWaitEvent", api.getReadWaitEvent, err);
  resolve(module, "WintunReceivePacket", api.receivePacket, err);
  resolve(module, "WintunReleaseReceivePacket", api.releaseReceivePacket, err);
  resolve(module, "WintunAllocateSendPacket", api.allocateSendPacket, err);
  resolve(module, "WintunSendPacket", api.sendPacket, err);
  if (err) {
    // Drops the reference taken above; the partly filled table is local and goes with it.
    FreeLibrary(module);
    return err;
  }
  // Set before the table is published, so messages from a caller's first use already reach the
  // log.
  api.setLogger(&logMessage);
  loaded = new WintunApi(api);
  return loaded;
}

std::shared_ptr<Driver> wintunDriver() { return std::make_shared<WintunDriver>(); }

std::shared_ptr<IpHelper> windowsIpHelper() { return std::make_shared<WindowsIpHelper>(); }

// A temporary driver is enough here, since the export table lives outside it; the overload taking
// a Driver does the work.
base::Error removeDriver() {
  WintunDriver driver;
  return removeDriver(driver);
}

// The Wintun device completes its operations on its callers' executors; it
// needs none of its own.
std::shared_ptr<Interface> createInterface(boost::asio::any_io_executor) {
  return std::make_shared<WintunInterface>(wintunDriver(), windowsIpHelper(), adapterQueue());
}

}  // namespace sys
