// Joining the packets of a batch bound for a tunnel device that takes large
// ones (generic receive offload in user space): consecutive TCP segments of
// one flow become one packet of up to 64 KB, and, where the device splits
// them again, UDP datagrams of one flow and size one run.
//
// A TCP segment joins its flow's open run when it carries only ACK (PSH may
// end a run), no IP options and no fragment bits, its checksum holds, it
// starts where the run ends, it has the run's ack number, TOS, TTL, DF and
// TCP options byte for byte, and it is no longer than the run's first; a
// shorter one, or one with PSH, ends the run. Anything else of the flow ends
// its run and passes on as it came, after it. A UDP datagram joins alike, by
// addresses, ports, TOS, TTL and DF and its size. The joined packet keeps the
// first one's headers with the lengths, the last one's window and PSH, and
// either the partial checksum a device completes (Partial: the pseudo-header
// sum, with a virtio-net header saying where) or the whole one (Full), which
// comes from the per-packet sums taken while checking: no byte is read twice.
//
// Packets of different flows may change places; those of one flow never do.
// Not thread-safe: one batch at a time, and output() stays valid until the
// next run().
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "wg/vnet_header.h"

namespace wg {

class Coalescer {
 public:
  enum class Checksum { Partial, Full };
  struct Options {
    Checksum checksum = Checksum::Partial;
    bool udp = false;  // join UDP too (only for a device that splits them again)
    std::size_t maxPacket = 65535;
    std::size_t maxSegments = 64;
  };

  // What to write: a packet passed on as it came (no payloads, a header of
  // no offload), or a joined one: its rewritten headers, then the payloads.
  struct Packet {
    VnetHeader vnet;
    std::span<const std::uint8_t> head;
    std::span<const std::span<const std::uint8_t>> payloads;
    std::size_t size() const;
    // Copies the whole packet into `out` (at least size() bytes); its size.
    std::size_t flatten(std::span<std::uint8_t> out) const;
  };

  explicit Coalescer(Options options) : options_(options) {}

  // Joins what it can of `packets`, each one whole packet.
  void run(std::span<const std::span<const std::uint8_t>> packets);
  std::span<const Packet> output() const { return output_; }

 private:
  struct Run {
    std::uint8_t protocol = 0;
    std::span<const std::uint8_t> first;  // the first packet, whole
    std::size_t headers = 0;              // its IP and transport headers
    std::size_t segment = 0;              // its payload's size
    std::size_t bytes = 0;                // headers and all payloads
    std::uint32_t nextSeq = 0;            // TCP
    std::uint16_t window = 0;             // TCP: the last one's
    bool push = false;                    // TCP: the last one had PSH
    bool open = true;
    std::vector<std::span<const std::uint8_t>> payloads;
    std::vector<std::uint16_t> sums;  // each payload's folded sum, from an even offset
    std::array<std::uint8_t, 60 + 60> head{};
  };
  struct Candidate;

  Run& startRun(const Candidate& c, std::span<const std::uint8_t> packet);
  bool joins(const Run& run, const Candidate& c, std::span<const std::uint8_t> packet) const;
  void closeFlow(std::span<const std::uint8_t> packet);
  Packet finish(Run& run);

  Options options_;
  std::vector<Run> runs_;  // reused: the first used_ are this batch's
  std::size_t used_ = 0;
  // This batch's output in order: a run's index, or a packet passed on.
  static constexpr std::size_t kSingle = ~std::size_t{0};
  struct Slot {
    std::size_t run = kSingle;  // kSingle: `single` passes on as it came
    std::span<const std::uint8_t> single;
  };
  std::vector<Slot> slots_;
  std::vector<Packet> output_;
};

// Coalescers for writers that may run at once: each takes one for a batch
// and gives it back when the lease ends.
class CoalescerPool {
 public:
  explicit CoalescerPool(Coalescer::Options options) : options_(options) {}

  class Lease {
   public:
    Lease(CoalescerPool& pool, std::unique_ptr<Coalescer> c) : pool_(pool), c_(std::move(c)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Coalescer* operator->() { return c_.get(); }

   private:
    CoalescerPool& pool_;
    std::unique_ptr<Coalescer> c_;
  };
  Lease take();

  // Joins `packets` and writes what comes out, in order: a packet passed on
  // with `plain(bytes)`, a joined one with `joined(packet)`, each giving an
  // awaitable error; the first failure ends the batch.
  template <class Plain, class Joined>
  boost::asio::awaitable<base::Error> write(std::span<const std::span<const std::uint8_t>> packets,
                                            Plain plain, Joined joined) {
    auto coalescer = take();
    coalescer->run(packets);
    for (const Coalescer::Packet& p : coalescer->output()) {
      auto op = p.payloads.empty() ? plain(p.head) : joined(p);
      base::Error err = co_await std::move(op);
      if (err) co_return err;
    }
    co_return base::Error();
  }

 private:
  const Coalescer::Options options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Coalescer>> free_;  // guarded by mu_
};

}  // namespace wg
