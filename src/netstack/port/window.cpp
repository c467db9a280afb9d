// Receive windows that follow what the application reads (dynamic
// right-sizing, as Linux tunes its receive buffers) and send buffers that
// follow the sender's congestion window, bounded per connection and in
// total (netstack/limits.h).
//
// Why: a fixed window caps a flow at window / round trip. The 3 MiB one
// carried 600 Mbit/s at 40 ms, far from a gigabit over 100 ms (12.5 MB),
// and with loss worse: a hole holds the window's left edge for the round
// trip that repairs it, so a window of only one bandwidth-delay product
// stalls the sender at every loss.
//
// Receive side: lwIP offers BRISEL_TCP_INITIAL_WND from the handshake on
// (our edit of tcp_in.c) and TCP_WND is only the most any connection grows
// to. The round trip is measured at the receiver: data beyond the right
// edge announced at a moment can only arrive a round trip after a later
// announcement, so the least time from noting the edge to such data is the
// round trip or a little more. Every round trip, the window is made twice
// what the application read in it, if that is more than it is: a sender
// that the window holds back then finds room to double its rate, and one
// that the application or the path holds back never grows it.
//
// Send side: what lwIP holds to send (queued and unacknowledged) is at most
// the connection's send buffer, which grows to twice the congestion window
// and the unsent queue that feeds it: while a hole is repaired, everything
// sent after it, delivered or not, stays unacknowledged, and a buffer of
// only the window would stop the sender for that round trip (Linux sizes
// its send buffers twice the window for the same reason).
//
// Growth beyond the first windows comes out of the process's budgets and
// goes back when the connection is closed or freed, so what peers may make
// the stack hold stays bounded however many connections they open.
//
// State per pcb (extension slot 8, made on first use, freed with the pcb).
// Locking: none; everything here runs on the netstack's one core thread.
#include "window.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "inbound.h"
#include "lwip/priv/tcp_priv.h"
#include "netstack/limits.h"
#include "netstack_hooks.h"

namespace netstack::detail::window {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlot = 8;
static_assert(kSlot < LWIP_TCP_PCB_NUM_EXT_ARGS);

std::size_t receiveUsed = 0, sendUsed = 0;

struct Tuning {
  std::uint32_t receiveCap = BRISEL_TCP_INITIAL_WND;
  std::size_t receiveGrown = 0;
  std::size_t sendCap = kBaseSendBuffer, sendGrown = 0;
  // The receiver's round trip, and the edge being timed for it.
  Clock::duration rtt = Clock::duration::max();
  bool timing = false;
  std::uint32_t edge = 0;
  Clock::time_point edgeAt{};
  // What the application read since intervalAt.
  std::size_t read = 0;
  Clock::time_point intervalAt{};
};

void giveBack(Tuning& t) {
  receiveUsed -= t.receiveGrown;
  sendUsed -= t.sendGrown;
  t.receiveGrown = t.sendGrown = 0;
}

void destroyTuning(u8_t, void* data) {
  auto* t = static_cast<Tuning*>(data);
  giveBack(*t);
  delete t;
}

constexpr tcp_ext_arg_callbacks kCallbacks = {&destroyTuning, nullptr};

Tuning* tuningOf(const struct tcp_pcb* pcb) {
  return static_cast<Tuning*>(pcb->ext_args[kSlot].data);
}

Tuning* makeTuning(struct tcp_pcb* pcb) {
  Tuning* t = tuningOf(pcb);
  if (t != nullptr) return t;
  t = new (std::nothrow) Tuning;
  if (t == nullptr) return nullptr;
  pcb->ext_args[kSlot].data = t;
  pcb->ext_args[kSlot].callbacks = &kCallbacks;
  return t;
}

// Up to `want` more bytes out of a budget of `limit`, of which `used` is taken.
std::size_t take(std::size_t& used, std::size_t limit, std::size_t want) {
  const std::size_t granted = std::min(want, limit - std::min(used, limit));
  used += granted;
  return granted;
}

}  // namespace

void received(struct tcp_pcb* pcb) {
  Tuning* t = makeTuning(pcb);
  if (t == nullptr) return;
  const auto now = Clock::now();
  if (t->timing && !TCP_SEQ_GT(pcb->rcv_nxt, t->edge)) return;
  if (t->timing) t->rtt = std::min(t->rtt, now - t->edgeAt);
  t->timing = true;
  t->edge = pcb->rcv_ann_right_edge;
  t->edgeAt = now;
}

std::uint32_t charge(struct tcp_pcb* pcb, const struct pbuf* p) {
  std::size_t memory = 0;
  for (const struct pbuf* q = p; q != nullptr; q = q->next) memory += blockSize(q);
  // Segments of 936 bytes or more take a 2 KiB block each (inbound.cpp),
  // at most 2.19 times their bytes: a bulk flow pays nothing.
  const std::size_t allowed = std::size_t(p->tot_len) * 9 / 4;
  if (memory <= allowed) return 0;
  const auto charged = std::uint32_t(std::min<std::size_t>(memory - allowed, pcb->rcv_wnd));
  pcb->rcv_wnd -= charged;
  return charged;
}

void refund(struct tcp_pcb* pcb, std::uint32_t charged) {
  if (charged == 0) return;
  pcb->rcv_wnd = std::min<std::uint32_t>(pcb->rcv_wnd + charged, TCP_WND_MAX(pcb));
  tcp_recved(pcb, 0);
}

void read(struct tcp_pcb* pcb, std::size_t bytes) {
  Tuning* t = makeTuning(pcb);
  if (t == nullptr) return;
  const auto now = Clock::now();
  t->read += bytes;
  if (t->rtt == Clock::duration::max()) return;
  const auto elapsed = now - t->intervalAt;
  if (elapsed < t->rtt) return;
  const double perRtt = double(t->read) * double(t->rtt.count()) / double(elapsed.count());
  const auto target = std::uint32_t(std::min<double>(2 * perRtt, TCP_WND));
  t->read = 0;
  t->intervalAt = now;
  if (target <= t->receiveCap) return;
  const auto granted = std::uint32_t(take(receiveUsed, kMaxReceiveGrowth, target - t->receiveCap));
  if (granted == 0) return;
  t->receiveCap += granted;
  t->receiveGrown += granted;
  // tcp_recved takes 16 bits: open the window directly, then let it announce.
  pcb->rcv_wnd += granted;
  tcp_recved(pcb, 0);
}

std::uint32_t receiveCap(const struct tcp_pcb* pcb) {
  const Tuning* t = tuningOf(pcb);
  return t != nullptr ? t->receiveCap : BRISEL_TCP_INITIAL_WND;
}

std::size_t sendCap(struct tcp_pcb* pcb, std::size_t beyondWindow) {
  Tuning* t = makeTuning(pcb);
  if (t == nullptr) return kBaseSendBuffer;
  const std::size_t want =
      std::min<std::size_t>(2 * std::size_t(pcb->cwnd) + beyondWindow, TCP_SND_BUF);
  if (want > t->sendCap) {
    const std::size_t granted = take(sendUsed, kMaxSendGrowth, want - t->sendCap);
    t->sendCap += granted;
    t->sendGrown += granted;
  }
  return t->sendCap;
}

void release(struct tcp_pcb* pcb) {
  if (Tuning* t = tuningOf(pcb)) giveBack(*t);
  pcb->rcv_wnd = TCP_WND_MAX(pcb);
}

std::size_t receiveGrown() { return receiveUsed; }
std::size_t sendGrown() { return sendUsed; }

}  // namespace netstack::detail::window

extern "C" u32_t brisel_window_update_threshold(const struct tcp_pcb* pcb) {
  return netstack::detail::window::receiveCap(pcb) / 4;
}
