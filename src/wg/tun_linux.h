// A Linux TUN device (IFF_TUN | IFF_NO_PI), with the kernel's offloads where
// it allows them.
//
// Offloads: the device is opened with a virtio-net header before every packet
// (IFF_VNET_HDR) and asks for TCP and UDP segmentation and checksum offload
// (TUNSETOFFLOAD: TSO4, USO4 where the kernel has it, CSUM). Then one read
// brings up to 64 KB of one TCP flow, which readBatch() splits into packets
// of the MTU (segment.h), and writeBatch() joins the packets of one flow in a
// batch into such runs (coalesce.h), which the kernel takes whole. Where the
// kernel refuses an offload, the device goes without it: no UDP runs without
// USO4, no runs at all without TSO4, and one plain packet per read and write
// without the header; a joined run that a write refuses is written again as
// its packets, and no more runs are joined.
//
// Reads, writes and close() may come from any thread at once (the device's
// send path reads; readers share the run read last). Every start of an operation passes a
// base::CloseGate, and close() waits for the starts in progress before it
// closes the descriptor on the calling thread. Once close() returns the
// descriptor is closed (which removes a device this process made), pending
// reads complete with base::closedError() and later ones fail with it at once.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/close_gate.h"
#include "wg/coalesce.h"
#include "wg/segment.h"
#include "wg/tun.h"

namespace wg {

class LinuxTun : public Tun, public std::enable_shared_from_this<LinuxTun> {
 public:
  // What the kernel allowed.
  struct Offloads {
    bool header = false;  // IFF_VNET_HDR: runs can be read and written at all
    bool tcp = false;     // TSO4 (with CSUM)
    bool udp = false;     // USO4
  };

  // `name` may hold a "%d" for the kernel to fill in; name() gives the result.
  // `offload` false: a plain device, one packet per read and write.
  static base::Result<std::shared_ptr<LinuxTun>> create(boost::asio::any_io_executor executor,
                                                        const std::string& name, int mtu,
                                                        bool offload = true);

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override;
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override;
  boost::asio::awaitable<base::Result<std::size_t>> readBatch(
      std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes) override;
  boost::asio::awaitable<base::Error> writeBatch(
      std::span<const std::span<const std::uint8_t>> packets) override;
  int mtu() const override { return mtu_; }
  void close() override;
  void onFailure(std::function<void(base::Error)> handler) override;

  // The interface name the kernel gave the device.
  const std::string& name() const { return name_; }
  Offloads offloads() const { return offloads_; }

 private:
  LinuxTun(boost::asio::posix::stream_descriptor fd, std::string name, int mtu, Offloads offloads);

  // Starts `start(fd_, handler)` inside the gate; once shut, the handler gets
  // bad_descriptor through its executor.
  template <class Token, class Start>
  auto gated(Token&& token, Start start) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Start start) {
          // The handler may run on another thread as soon as the operation is
          // started and drop the caller's reference: only locals from here on.
          const std::shared_ptr<LinuxTun> self = shared_from_this();
          if (!self->gate_.enter()) {
            auto ex = boost::asio::get_associated_executor(handler, self->executor_);
            boost::asio::post(ex, boost::asio::append(
                                      std::move(handler),
                                      boost::system::error_code(boost::asio::error::bad_descriptor),
                                      std::size_t{0}));
            return;
          }
          start(self->fd_, std::move(handler));
          self->gate_.leave();
        },
        token, std::move(start));
  }

  // Under readMu_: the packets that wait (in the last run read, then in
  // the device), without waiting; 0 when there are none.
  base::Result<std::size_t> takeWaiting(std::span<const std::span<std::uint8_t>> packets,
                                        std::span<std::size_t> sizes);
  // One packet, written whole from `pieces` (the header first, with one).
  boost::asio::awaitable<base::Error> writePieces(std::span<const struct iovec> pieces);
  boost::asio::awaitable<base::Error> writeJoined(Coalescer::Packet packet);
  boost::asio::awaitable<base::Error> writePlain(std::span<const std::uint8_t> packet);

  boost::asio::posix::stream_descriptor fd_;
  const boost::asio::any_io_executor executor_;
  const std::string name_;
  const int mtu_;
  const Offloads offloads_;
  base::CloseGate gate_;

  // What the last read brought, and its segments not yet handed out; the
  // lock is held for a batch's reads without a wait, never across one.
  std::mutex readMu_;
  std::vector<std::uint8_t> readBuffer_;  // guarded by readMu_
  std::optional<Segments> pending_;       // guarded by readMu_
  std::size_t nextSegment_ = 0;           // guarded by readMu_

  // Joining, off for good once the kernel refused a run.
  std::atomic<bool> joining_;
  CoalescerPool coalescers_;
};

}  // namespace wg
