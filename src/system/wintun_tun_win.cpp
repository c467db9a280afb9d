#include "system/wintun_tun_win.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "system/interface.h"
#include "wg/bind.h"
#include "wg/segment.h"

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
  std::size_t size = 0;
  const std::array<std::span<std::uint8_t>, 1> one{packet};
  auto op = readBatch(one, std::span(&size, 1));
  auto got = co_await std::move(op);
  if (!got) co_return got.error();
  co_return size;
}

boost::asio::awaitable<base::Result<std::size_t>> WintunTun::readBatch(
    std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes) {
  if (packets.empty()) co_return std::size_t{0};
  std::size_t count = 0;
  if (!carried_.empty() && carried_.size() <= packets[0].size()) {
    std::memcpy(packets[0].data(), carried_.data(), carried_.size());
    sizes[count++] = carried_.size();
  }
  carried_.clear();
  for (;;) {
    if (!gate_.enter()) co_return base::closedError();
    DWORD code = ERROR_NO_MORE_ITEMS;
    while (count < packets.size()) {
      DWORD size = 0;
      BYTE* received = api_->receivePacket(session_, &size);
      if (!received) {
        code = GetLastError();
        break;
      }
      const std::span<const std::uint8_t> packet(received, size);
      if (size <= packets[count].size()) {
        std::memcpy(packets[count].data(), received, size);
        sizes[count++] = size;
      } else if (count > 0 && size <= packets[0].size()) {
        carried_.assign(packet.begin(), packet.end());  // first in the next batch
        api_->releaseReceivePacket(session_, received);
        break;
      }  // else larger than any packet the device reads: dropped
      api_->releaseReceivePacket(session_, received);
    }
    if (count > 0) {
      gate_.leave();
      co_return count;
    }
    if (code != ERROR_NO_MORE_ITEMS) {
      gate_.leave();
      if (code == ERROR_HANDLE_EOF) co_return base::closedError();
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

bool WintunTun::put(std::span<const std::uint8_t> head,
                    std::span<const std::span<const std::uint8_t>> rest, DWORD& code) {
  std::size_t size = head.size();
  for (auto p : rest) size += p.size();
  BYTE* slot = api_->allocateSendPacket(session_, static_cast<DWORD>(size));
  if (!slot) {
    code = GetLastError();
    return false;
  }
  std::memcpy(slot, head.data(), head.size());
  std::size_t at = head.size();
  for (auto p : rest) {
    std::memcpy(slot + at, p.data(), p.size());
    at += p.size();
  }
  api_->sendPacket(session_, slot);
  return true;
}

base::Error WintunTun::putError(DWORD code) {
  if (code == ERROR_BUFFER_OVERFLOW) return base::Error();  // no room: dropped
  if (code == ERROR_HANDLE_EOF) return base::closedError();
  return win32Error("WintunAllocateSendPacket", code);
}

boost::asio::awaitable<base::Error> WintunTun::write(std::span<const std::uint8_t> packet) {
  if (!gate_.enter()) co_return base::closedError();
  DWORD code = 0;
  const bool sent = put(packet, {}, code);
  gate_.leave();
  co_return sent ? base::Error() : putError(code);
}

boost::asio::awaitable<base::Error> WintunTun::writeJoined(wg::Coalescer::Packet packet) {
  if (!gate_.enter()) co_return base::closedError();
  DWORD code = 0;
  const bool sent = put(packet.head, packet.payloads, code);
  gate_.leave();
  if (sent) {
    if (!joinedOnce_.exchange(true)) {
      note("wintun: TCP segments joined into packets of up to 64 KB");
    }
    co_return base::Error();
  }
  if (code == ERROR_BUFFER_OVERFLOW || code == ERROR_HANDLE_EOF) co_return putError(code);
  // Refused: no more joining, and this one goes as its segments.
  joining_.store(false, std::memory_order_relaxed);
  note("wintun: a joined packet was refused (" +
       win32Error("WintunAllocateSendPacket", code).text() + "): one packet at a time from now on");
  std::vector<std::uint8_t> whole(packet.size());
  packet.flatten(whole);
  wg::VnetHeader run;
  run.gsoType = wg::kVnetGsoTcpV4;
  run.gsoSize = static_cast<std::uint16_t>(packet.payloads[0].size());
  auto segments = wg::Segments::of(run, whole);
  if (!segments) co_return putError(code);
  std::vector<std::uint8_t> one(whole.size());
  for (std::size_t i = 0; i < segments->count(); ++i) {
    const std::size_t size = segments->write(i, one);
    auto again = write(std::span(one).first(size));
    base::Error e = co_await std::move(again);
    if (e) co_return e;
  }
  co_return base::Error();
}

boost::asio::awaitable<base::Error> WintunTun::writeBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.size() < 2 || !joining_.load(std::memory_order_relaxed)) {
    auto plain = Tun::writeBatch(packets);
    co_return co_await std::move(plain);
  }
  auto all = coalescers_.write(
      packets, [this](std::span<const std::uint8_t> p) { return write(p); },
      [this](const wg::Coalescer::Packet& p) { return writeJoined(p); });
  co_return co_await std::move(all);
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
