// A Wintun adapter's packet session as a tunnel device: one packet per read
// (WintunReceivePacket; a packet larger than the reader's buffer is dropped)
// and per write (WintunAllocateSendPacket; a packet for which the ring has no
// room is dropped).
//
// A read with no packet waiting registers a one-shot wait on the session's
// read-wait event with the system thread pool and awaits a base::Event that
// the wait's callback raises, so no executor thread blocks. Every call into
// the session passes a base::CloseGate; close() shuts it, waits for the calls
// inside, unregisters the pending waits (waiting for their callbacks), wakes
// their readers, ends the session and closes the adapter, which removes it.
// Woken and later reads fail with closedError().
//
// Locking: `mu_` guards the list of pending waits only; no driver call is
// made under it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/close_gate.h"
#include "base/event.h"
#include "system/wintun_win.h"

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

  const WintunApi* const api_;
  const WintunAdapterHandle adapter_;
  const WintunSessionHandle session_;
  const HANDLE readEvent_;  // the session's; closed when it ends
  const std::uint64_t luid_;
  const int mtu_;
  base::CloseGate gate_;
  std::mutex mu_;
  std::vector<std::shared_ptr<PendingWait>> waits_;  // guarded by mu_
};

}  // namespace sys
