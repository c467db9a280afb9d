// A Wintun adapter's packet session as a tunnel device. A batch read drains
// what the session's ring holds (WintunReceivePacket) into the reader's
// buffers; a packet larger than the first buffer is dropped, one larger
// than a later buffer is kept for the next read. A batch written has the
// TCP segments of one flow joined into packets of up to 64 KB (coalesce.h,
// with whole checksums: the adapter takes such packets as they are), each
// one allocation in the ring (WintunAllocateSendPacket; a packet for which
// the ring has no room is dropped). Should the session refuse a joined
// packet, it goes as its segments and joining stops. The first joined write
// and a refusal each leave a diagnostic line, so that a log shows what the
// adapter allowed.
//
// A read with no packet waiting registers a one-shot wait on the session's
// read-wait event with the system thread pool and awaits a base::Event that
// the wait's callback raises, so no executor thread blocks. Every call into
// the session passes a base::CloseGate; close() shuts it, waits for the calls
// inside, unregisters the pending waits (waiting for their callbacks), wakes
// their readers, ends the session and closes the adapter, which removes it.
// Woken and later reads fail with base::closedError().
//
// Locking: `mu_` guards the list of pending waits only; no driver call is
// made under it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/close_gate.h"
#include "base/event.h"
#include "system/wintun_win.h"
#include "wg/coalesce.h"

namespace sys {

class WintunTun : public AdapterTun {
 public:
  // Makes the adapter and starts its session; on failure nothing is left.
  static base::Result<std::shared_ptr<AdapterTun>> create(const WintunApi* api, LPCWSTR name,
                                                          LPCWSTR tunnelType, const GUID& guid,
                                                          int mtu);
  ~WintunTun() override;

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override;
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override;
  boost::asio::awaitable<base::Result<std::size_t>> readBatch(
      std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes) override;
  boost::asio::awaitable<base::Error> writeBatch(
      std::span<const std::span<const std::uint8_t>> packets) override;
  int mtu() const override { return mtu_; }
  void close() override;
  // The session fails only by read errors, which end the device's reader.
  void onFailure(std::function<void(base::Error)> handler) override;
  std::uint64_t luid() const override { return luid_; }

 private:
  // A reader's registered wait for the read-wait event.
  struct PendingWait {
    base::Event wake;
    HANDLE registration = nullptr;
  };

  WintunTun(const WintunApi* api, WintunAdapterHandle adapter, WintunSessionHandle session,
            std::uint64_t luid, int mtu);
  // Called inside the gate: registers a wait that raises its event once the
  // read-wait event is signalled.
  base::Result<std::shared_ptr<PendingWait>> armWait();
  // Unregisters `wait` unless close() has taken it.
  void disarm(const std::shared_ptr<PendingWait>& wait);
  static void CALLBACK onReadable(void* context, BOOLEAN timedOut);
  // Inside the gate: copies `packet` into a ring slot and sends it; false
  // with the code when the session refuses it (ERROR_BUFFER_OVERFLOW: no
  // room, dropped).
  bool put(std::span<const std::uint8_t> head, std::span<const std::span<const std::uint8_t>> rest,
           DWORD& code);
  base::Error putError(DWORD code);
  boost::asio::awaitable<base::Error> writeJoined(wg::Coalescer::Packet packet);

  const WintunApi* const api_;
  const WintunAdapterHandle adapter_;
  const WintunSessionHandle session_;
  const HANDLE readEvent_;  // the session's; closed when it ends
  const std::uint64_t luid_;
  const int mtu_;
  base::CloseGate gate_;
  std::mutex mu_;
  std::vector<std::shared_ptr<PendingWait>> waits_;  // guarded by mu_

  // The reader's: a packet that did not fit the last batch's buffer.
  std::vector<std::uint8_t> carried_;

  std::atomic<bool> joining_{true};
  std::atomic<bool> joinedOnce_{false};  // the first joined write was traced
  // Whole checksums: the adapter hands the packets on as they are.
  wg::CoalescerPool coalescers_{{.checksum = wg::Coalescer::Checksum::Full}};
};

}  // namespace sys
