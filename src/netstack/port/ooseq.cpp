// Bounds on the out-of-order segments lwIP's TCP keeps (its ooseq queues).
//
// Per connection (brisel_ooseq_bytes_limit, brisel_ooseq_pbufs_limit, which
// lwIP asks after queueing a segment and then cuts the queue's tail to): no
// more bytes than the window the pcb offers now, and no more segments than
// one per kMinSegment bytes of it, so that tiny segments cannot multiply the
// overhead each one carries. The window follows the pcb, so a larger or
// tuned window takes its queue limit with it.
//
// In total (brisel_ooseq_queued, called right after lwIP's cut): a queued
// segment's memory (its packets' heap blocks and its tcp_seg) is added to its
// pcb's record (extension slot 5) and to the sum of all records. Segments
// leave the queues in many places inside lwIP (filled holes, overlaps, cuts,
// the queue's timeout), which are not followed: a record only ever overstates
// its queue. When the sum passes kMaxOoseqBytes, every record is made exact by
// walking the queues, and then the queues holding the most are dropped
// (tcp_free_ooseq; their senders resend) until the sum is at most kLowWater.
// So the bound holds at all times, a flow loses its queue only while it is
// among the largest, and the walks are paid once per quarter of the bound
// that arrives.
//
// Locking: none; lwIP calls all of this on the netstack's one core thread.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "inbound.h"
#include "lwip/priv/memp_priv.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack/limits.h"
#include "netstack_hooks.h"

namespace {

constexpr int kSlot = 5;
// The smallest segment a sender sends short of the last of a burst (RFC 879).
constexpr u32_t kMinSegment = 536;
constexpr std::size_t kLowWater = netstack::kMaxOoseqBytes / 4 * 3;

std::size_t sum = 0;

std::size_t recordOf(const struct tcp_pcb* pcb) {
  return reinterpret_cast<std::uintptr_t>(pcb->ext_args[kSlot].data);
}

void forget(u8_t, void* data) { sum -= reinterpret_cast<std::uintptr_t>(data); }

constexpr tcp_ext_arg_callbacks kCallbacks = {&forget, nullptr};

void setRecord(struct tcp_pcb* pcb, std::size_t bytes) {
  sum = sum - recordOf(pcb) + bytes;
  pcb->ext_args[kSlot].data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(bytes));
  pcb->ext_args[kSlot].callbacks = &kCallbacks;
}

// What a queued segment holding `p` costs.
std::size_t segmentSize(const struct pbuf* p) {
  std::size_t size = MEMP_ALIGN_SIZE(sizeof(struct tcp_seg));
  for (; p != nullptr; p = p->next) size += netstack::detail::blockSize(p);
  return size;
}

std::size_t queueSize(const struct tcp_pcb* pcb) {
  std::size_t size = 0;
  for (const struct tcp_seg* seg = pcb->ooseq; seg != nullptr; seg = seg->next) {
    size += segmentSize(seg->p);
  }
  return size;
}

void shed() {
  std::vector<std::pair<std::size_t, struct tcp_pcb*>> holders;
  for (struct tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (struct tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (recordOf(pcb) == 0) continue;
      setRecord(pcb, queueSize(pcb));
      if (recordOf(pcb) > 0) holders.emplace_back(recordOf(pcb), pcb);
    }
  }
  std::sort(holders.begin(), holders.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& holder : holders) {
    if (sum <= kLowWater) break;
    tcp_free_ooseq(holder.second);
    setRecord(holder.second, 0);
  }
}

}  // namespace

extern "C" {

u32_t brisel_ooseq_bytes_limit(const struct tcp_pcb* pcb) { return pcb->rcv_wnd; }

u16_t brisel_ooseq_pbufs_limit(const struct tcp_pcb* pcb) {
  return static_cast<u16_t>(std::clamp<u32_t>(pcb->rcv_wnd / kMinSegment, 1, 0xffff));
}

void brisel_ooseq_queued(struct tcp_pcb* pcb, const struct pbuf* p) {
  // Queued, the segment holds a reference of its own beside the one of the
  // segment being processed; a duplicate, or one cut again, does not.
  if (p == nullptr || p->ref < 2) return;
  setRecord(pcb, recordOf(pcb) + segmentSize(p));
  if (sum > netstack::kMaxOoseqBytes) shed();
}

}  // extern "C"
