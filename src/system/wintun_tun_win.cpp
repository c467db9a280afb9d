#include "system/wintun_tun_win.h"

#include <algorithm>
#include <cstring>

#include "wg/bind.h"

namespace sys {

base::Result<std::shared_ptr<AdapterTun>> WintunTun::create(const WintunApi* api, LPCWSTR name,
                                                            LPCWSTR tunnelType, const GUID& guid,
                                                            int mtu) {
  WintunAdapterHandle adapter = api->createAdapter(name, tunnelType, &guid);
  if (!adapter) return win32Error("WintunCreateAdapter", GetLastError());
  WintunSessionHandle session = api->startSession(adapter, kRingCapacity);
  if (!session) {
    const DWORD code = GetLastError();
    api->closeAdapter(adapter);
    return win32Error("WintunStartSession", code);
  }
  NET_LUID luid{};
  api->getAdapterLuid(adapter, &luid);
  return std::shared_ptr<AdapterTun>(new WintunTun(api, adapter, session, luid.Value, mtu));
}

WintunTun::WintunTun(const WintunApi* api, WintunAdapterHandle adapter, WintunSessionHandle session,
                     std::uint64_t luid, int mtu)
    : api_(api),
      adapter_(adapter),
      session_(session),
      readEvent_(api->getReadWaitEvent(session)),
      luid_(luid),
      mtu_(mtu) {}

WintunTun::~WintunTun() { close(); }

boost::asio::awaitable<base::Result<std::size_t>> WintunTun::read(std::span<std::uint8_t> packet) {
  for (;;) {
    if (!gate_.enter()) co_return wg::closedError();
    DWORD size = 0;
    if (BYTE* received = api_->receivePacket(session_, &size)) {
      const bool fits = size <= packet.size();
      if (fits) std::memcpy(packet.data(), received, size);
      api_->releaseReceivePacket(session_, received);
      gate_.leave();
      if (fits) co_return std::size_t{size};
      continue;  // larger than any packet the device reads: dropped
    }
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_ITEMS) {
      gate_.leave();
      if (code == ERROR_HANDLE_EOF) co_return wg::closedError();
      co_return win32Error("WintunReceivePacket", code);
    }
    auto wait = armWait();
    gate_.leave();
    if (!wait) co_return wait.error();
    auto woken = (*wait)->wake.wait();
    (void)co_await std::move(woken);
    disarm(*wait);
  }
}

boost::asio::awaitable<base::Error> WintunTun::write(std::span<const std::uint8_t> packet) {
  if (!gate_.enter()) co_return wg::closedError();
  BYTE* slot = api_->allocateSendPacket(session_, static_cast<DWORD>(packet.size()));
  if (!slot) {
    const DWORD code = GetLastError();
    gate_.leave();
    if (code == ERROR_BUFFER_OVERFLOW) co_return base::Error();  // no room: dropped
    if (code == ERROR_HANDLE_EOF) co_return wg::closedError();
    co_return win32Error("WintunAllocateSendPacket", code);
  }
  std::memcpy(slot, packet.data(), packet.size());
  api_->sendPacket(session_, slot);
  gate_.leave();
  co_return base::Error();
}

void WintunTun::close() {
  gate_.close([this] {
    std::vector<std::shared_ptr<PendingWait>> waits;
    {
      std::lock_guard lock(mu_);
      waits.swap(waits_);
    }
    for (const auto& wait : waits) {
      UnregisterWaitEx(wait->registration, INVALID_HANDLE_VALUE);
      wait->wake.raise();
    }
    api_->endSession(session_);
    api_->closeAdapter(adapter_);
  });
}

void WintunTun::onFailure(std::function<void(base::Error)>) {}

base::Result<std::shared_ptr<WintunTun::PendingWait>> WintunTun::armWait() {
  auto wait = std::make_shared<PendingWait>();
  if (!RegisterWaitForSingleObject(&wait->registration, readEvent_, &WintunTun::onReadable,
                                   wait.get(), INFINITE, WT_EXECUTEONLYONCE)) {
    return win32Error("RegisterWaitForSingleObject", GetLastError());
  }
  std::lock_guard lock(mu_);
  waits_.push_back(wait);
  return wait;
}

void WintunTun::disarm(const std::shared_ptr<PendingWait>& wait) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waits_.begin(), waits_.end(), wait);
    if (it == waits_.end()) return;  // close() has unregistered it
    waits_.erase(it);
  }
  // Waits only for a callback still running, which just raises the event.
  UnregisterWaitEx(wait->registration, INVALID_HANDLE_VALUE);
}

void CALLBACK WintunTun::onReadable(void* context, BOOLEAN) {
  static_cast<PendingWait*>(context)->wake.raise();
}

}  // namespace sys
