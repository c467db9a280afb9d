#include "wincall/changes_win.h"

#include <optional>

#include "wincall/calls_win.h"

namespace wincall {
namespace {

constexpr char kLibrary[] = "iphlpapi.dll";

class Watch final : public ChangeWatch {
 public:
  Watch(ChangeProcs procs, std::function<void()> onChange, std::optional<SystemLibrary> library)
      : procs_(procs),
        onChange_(std::make_unique<std::function<void()>>(std::move(onChange))),
        library_(std::move(library)) {}
  ~Watch() override {
    if (route_) procs_.cancel(route_);
    if (address_) procs_.cancel(address_);
  }

  base::Error start() {
    if (const DWORD code = procs_.address(AF_INET, onAddress, onChange_.get(), FALSE, &address_)) {
      address_ = nullptr;
      return failure("NotifyUnicastIpAddressChange", code);
    }
    if (const DWORD code = procs_.route(AF_INET, onRoute, onChange_.get(), FALSE, &route_)) {
      route_ = nullptr;
      return failure("NotifyRouteChange2", code);
    }
    return {};
  }

 private:
  static VOID WINAPI onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    (*static_cast<std::function<void()>*>(context))();
  }
  static VOID WINAPI onRoute(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    (*static_cast<std::function<void()>*>(context))();
  }

  const ChangeProcs procs_;
  // The callbacks' context: it stays where it is for the watch's life.
  const std::unique_ptr<std::function<void()>> onChange_;
  std::optional<SystemLibrary> library_;  // keeps the procedures loaded
  HANDLE address_ = nullptr;
  HANDLE route_ = nullptr;
};

base::Result<std::unique_ptr<ChangeWatch>> start(ChangeProcs procs, std::function<void()> onChange,
                                                 std::optional<SystemLibrary> library) {
  auto watch = std::make_unique<Watch>(procs, std::move(onChange), std::move(library));
  if (base::Error e = watch->start()) return e;  // the destructor cancels what started
  return std::unique_ptr<ChangeWatch>(std::move(watch));
}

}  // namespace

base::Result<std::unique_ptr<ChangeWatch>> watchChangesWith(const ChangeProcs& procs,
                                                            std::function<void()> onChange) {
  return start(procs, std::move(onChange), std::nullopt);
}

base::Result<std::unique_ptr<ChangeWatch>> ChangeWatch::create(std::function<void()> onChange) {
  auto library = SystemLibrary::create(kLibrary);
  if (!library) return library.error();
  auto address = library->procedure<NotifyAddressProc>("NotifyUnicastIpAddressChange");
  if (!address) return address.error();
  auto route = library->procedure<NotifyRouteProc>("NotifyRouteChange2");
  if (!route) return route.error();
  auto cancel = library->procedure<CancelNotifyProc>("CancelMibChangeNotify2");
  if (!cancel) return cancel.error();
  return start({*address, *route, *cancel}, std::move(onChange), std::move(*library));
}

}  // namespace wincall
