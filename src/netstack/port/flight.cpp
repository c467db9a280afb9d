// Loss detection by time (RACK, RFC 8985) and the tail-loss probe (TLP) for
// lwIP's TCP, over a record of every segment in flight.
//
// Why: lwIP finds a loss only by three duplicate ACKs or by its
// retransmission timeout. A loss among the last segments of a burst brings
// too few duplicates, and a lost retransmission brings none at all, so both
// waited for the timeout, which then restarts the window from one segment.
// RACK instead marks a segment lost once a segment sent after it has been
// delivered and a reordering window past the round trip has gone by; TLP
// sends one segment two round trips after the flight went quiet, so that the
// peer's SACK for it shows the tail's losses to RACK.
//
// The record (per pcb, extension slot 6, made on the first data segment
// sent, freed with the pcb): one entry per segment sent, in sequence order,
// from the cumulative ACK to snd_nxt: its range, when it was last sent,
// whether it was sent again, SACKed, or is marked lost and not yet resent.
// Every transmission passes brisel_flight_sent (our edit of
// tcp_output_segment); entries go once the cumulative ACK covers them.
//
// From the segments delivered by each ACK (cumulatively or by SACK), RACK
// keeps the one sent last, its send time and its round trip. Segments still
// in a hole that were sent before it are lost once that round trip plus a
// quarter of the minimum round trip has passed since they were sent; those
// not yet that old set a timer. Marking a loss outside a recovery begins
// one, as fast retransmit would; the SACK scoreboard resends what is marked.
//
// One lwIP timeout per pcb serves both the reordering timer and the probe's;
// each keeps only its deadline, so moving the probe's later on every segment
// costs nothing.
//
// Locking: none; lwIP calls all of this on the netstack's one core thread.
#include "flight.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>

#include "congestion.h"
#include "delivery_rate.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "netstack_hooks.h"

namespace netstack::detail {

namespace {

using namespace std::chrono_literals;

constexpr int kSlot = 6;
static_assert(kSlot < LWIP_TCP_PCB_NUM_EXT_ARGS);
// The probe's timeout without a round trip measured, and the most a peer
// may delay the ACK of a lone segment (RFC 8985's WCDelAckT).
constexpr auto kProbeWithoutRtt = 1s;
constexpr auto kDelayedAck = 200ms;
constexpr auto kNever = Clock::time_point::max();

RecoveryCounts counts;

struct Sent {
  struct tcp_seg* seg;  // valid until the cumulative ACK covers it
  u32_t seq, end;
  Clock::time_point at;  // the last transmission
  SendState state;       // what it found then, for the delivery rate
  bool resent = false, sacked = false, lost = false;
  bool counted = false;  // its delivery is in the delivery rate
  // Resent in place, so sent after segments above it (every retransmission
  // but the timeout's, which resends everything in order).
  bool late = false;
};

struct Flight {
  struct tcp_pcb* pcb = nullptr;
  std::deque<Sent> sent;
  DeliveryRate rate;
  // Bytes of entries neither SACKed nor marked lost: what is in the network.
  std::uint64_t inFlight = 0;
  std::uint64_t deliveredNow = 0;  // by the ACK being processed
  bool lossNow = false;            // the ACK being processed showed a loss
  bool recovering = false;         // TF_INFR as the last ACK left it
  u32_t lostCount = 0;             // entries marked lost, not resent
  std::deque<u32_t> lostAt;        // where they start, in the order marked; some stale
  u32_t lastAck = 0;
  // The round trip, from delivered segments not sent again (Karn).
  Clock::duration minRtt = Clock::duration::max(), srtt{};
  // RACK: the delivered segment sent last.
  bool rackValid = false;
  Clock::time_point rackAt;
  u32_t rackEnd = 0;
  Clock::duration rackRtt{};
  // TLP
  bool probing = false;  // a probe is out, until the ACK covers probeEnd
  u32_t probeEnd = 0;
  Clock::time_point probeAt = kNever, reorderAt = kNever;
  bool timerPending = false;
  Clock::time_point timerAt = kNever;
};

void onTimer(void* arg);

void destroyFlight(u8_t, void* data) {
  auto* f = static_cast<Flight*>(data);
  if (f->timerPending) sys_untimeout(&onTimer, f);
  delete f;
}

constexpr tcp_ext_arg_callbacks kCallbacks = {&destroyFlight, nullptr};

Flight* flightOf(const struct tcp_pcb* pcb) {
  return static_cast<Flight*>(pcb->ext_args[kSlot].data);
}

Flight* makeFlight(struct tcp_pcb* pcb) {
  Flight* f = flightOf(pcb);
  if (f != nullptr) return f;
  f = new (std::nothrow) Flight;
  if (f == nullptr) return nullptr;
  f->pcb = pcb;
  f->lastAck = pcb->lastack;
  pcb->ext_args[kSlot].data = f;
  pcb->ext_args[kSlot].callbacks = &kCallbacks;
  return f;
}

// Offsets from the oldest entry order sequence numbers across wrap-around.
u32_t offset(const Flight& f, u32_t seq) { return seq - f.sent.front().seq; }

// The first entry that ends after `seq`.
std::size_t firstEndingAfter(const Flight& f, u32_t seq) {
  const u32_t at = offset(f, seq);
  auto it = std::upper_bound(f.sent.begin(), f.sent.end(), at,
                             [&](u32_t v, const Sent& s) { return v < offset(f, s.end); });
  return std::size_t(it - f.sent.begin());
}

void schedule(Flight& f) {
  const auto at = std::min(f.probeAt, f.reorderAt);
  if (at == kNever || (f.timerPending && f.timerAt <= at)) return;
  if (f.timerPending) sys_untimeout(&onTimer, &f);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  f.timerPending = true;
  f.timerAt = at;
  sys_timeout(u32_t(std::max<std::int64_t>(wait.count(), 1)), &onTimer, &f);
}

// Two round trips after the latest send or ACK of new data, sooner than the
// retransmission timeout (RFC 8985, 7.2).
void armProbe(Flight& f, Clock::time_point now) {
  struct tcp_pcb* pcb = f.pcb;
  // The segment being sent is not yet in the unacked queue, but in the record.
  if (!(pcb->flags & TF_SACK) || f.sent.empty()) {
    f.probeAt = kNever;
    return;
  }
  Clock::duration wait = f.srtt.count() > 0 ? 2 * f.srtt : Clock::duration(kProbeWithoutRtt);
  if (pcb->snd_nxt - pcb->lastack <= pcb->mss) wait += kDelayedAck;
  if (pcb->rtime >= 0) {
    const auto toTimeout = std::chrono::milliseconds((pcb->rto - pcb->rtime) * TCP_SLOW_INTERVAL);
    wait = std::min<Clock::duration>(wait, toTimeout);
  }
  f.probeAt = now + wait;
  schedule(f);
}

void noteRtt(Flight& f, Clock::duration rtt) {
  f.minRtt = std::min(f.minRtt, rtt);
  f.srtt = f.srtt.count() == 0 ? rtt : f.srtt + (rtt - f.srtt) / 8;
}

u32_t lengthOf(const Sent& s) { return s.end - s.seq; }
bool inPipe(const Sent& s) { return !s.sacked && !s.lost; }

// Changes an entry's marks, keeping the counts of what is in flight and lost.
template <class Change>
void mark(Flight& f, Sent& s, Change change) {
  if (inPipe(s)) f.inFlight -= lengthOf(s);
  const bool wasLost = s.lost;
  change(s);
  if (inPipe(s)) f.inFlight += lengthOf(s);
  if (!wasLost && s.lost) ++f.lostCount;
  if (wasLost && !s.lost) --f.lostCount;
}

// A segment delivered for the first time: the delivery rate's count, and
// RACK's update (RFC 8985, 6.2).
void delivered(Flight& f, Sent& s, Clock::time_point now) {
  if (!s.counted) {
    s.counted = true;
    f.rate.delivered(s.state, lengthOf(s), s.resent, now);
    f.deliveredNow += lengthOf(s);
  }
  const auto rtt = now - s.at;
  // A resent segment's ACK may be for its first transmission.
  if (s.resent && f.minRtt != Clock::duration::max() && rtt < f.minRtt) return;
  if (!s.resent) noteRtt(f, rtt);
  if (!f.rackValid || s.at > f.rackAt || (s.at == f.rackAt && TCP_SEQ_GT(s.end, f.rackEnd))) {
    f.rackValid = true;
    f.rackAt = s.at;
    f.rackEnd = s.end;
    f.rackRtt = rtt;
  }
}

void markLost(Flight& f, Sent& s) {
  mark(f, s, [](Sent& x) { x.lost = true; });
  f.lostAt.push_back(s.seq);
  f.lossNow = true;
  ++counts.lostByTime;
}

// The entry that starts at `seq`, if any.
Sent* entryAt(Flight& f, u32_t seq) {
  if (f.sent.empty()) return nullptr;
  const std::size_t i = firstEndingAfter(f, seq);
  return i < f.sent.size() && f.sent[i].seq == seq ? &f.sent[i] : nullptr;
}

// Marks what RACK finds lost among the segments sent before the delivered
// one sent last (RFC 8985, 6.2: RACK_detect_loss); arms the reordering
// timer for the rest. True when it marked any. The walk goes in sequence
// order over what is not SACKed and ends at the first segment sent after
// that one that was not resent in place: whatever lies above it was sent
// later still.
bool detectLoss(Flight& f, Clock::time_point now) {
  f.reorderAt = kNever;
  if (!f.rackValid || f.sent.empty()) return false;
  const Clock::duration window =
      f.minRtt == Clock::duration::max() ? Clock::duration{} : std::min(f.minRtt / 4, f.srtt);
  bool marked = false;
  for (std::size_t i = 0; i < f.sent.size();) {
    Sent& s = f.sent[i];
    if (s.sacked) {  // skip the whole SACKed range
      const u32_t end = sack::coveredEnd(f.pcb, s.seq);
      i = std::max(i + 1, firstEndingAfter(f, end == s.seq ? s.end : end));
      continue;
    }
    ++i;
    const bool after = s.at > f.rackAt || (s.at == f.rackAt && TCP_SEQ_GT(s.end, f.rackEnd));
    if (after && !s.late) break;
    if (after || s.lost) continue;
    const auto due = s.at + f.rackRtt + window;
    if (due <= now) {
      markLost(f, s);
      marked = true;
    } else {
      f.reorderAt = std::min(f.reorderAt, due);
    }
  }
  return marked;
}

// Recovery as fast retransmit begins it (tcp_rexmit_fast and our edits of
// it), without requeueing a segment: the scoreboard resends in place.
void enterRecovery(struct tcp_pcb* pcb) {
  if (pcb->flags & (TF_INFR | TF_RTO)) return;
  pcb->ssthresh = std::max<u32_t>(brisel_cc_loss(pcb), 2u * pcb->mss);
  pcb->cwnd = pcb->ssthresh;
  tcp_set_flags(pcb, TF_INFR);
  pcb->ext_args[1].data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(pcb->snd_nxt));
  pcb->rtime = 0;
  brisel_sack_enter(pcb);
}

// RFC 8985, 7.3: new data if the peer's window takes it, else the last
// segment again. New data may also be held back (Nagle's rule holds a short
// last segment while data is unacknowledged, or the pacer), and then the
// last segment goes again too.
void probe(Flight& f) {
  struct tcp_pcb* pcb = f.pcb;
  if (f.probing || pcb->unacked == nullptr || (pcb->flags & (TF_INFR | TF_RTO))) return;
  const u32_t sentBefore = pcb->snd_nxt;
  struct tcp_seg* next = pcb->unsent;
  if (next != nullptr &&
      lwip_ntohl(next->tcphdr->seqno) - pcb->lastack + next->len <= pcb->snd_wnd) {
    const tcpwnd_size_t cwnd = pcb->cwnd;
    pcb->cwnd =
        std::max<tcpwnd_size_t>(cwnd, lwip_ntohl(next->tcphdr->seqno) - pcb->lastack + next->len);
    tcp_output(pcb);
    pcb->cwnd = cwnd;
  }
  if (pcb->snd_nxt == sentBefore) {
    auto* last = static_cast<struct tcp_seg*>(pcb->ext_args[0].data);
    if (brisel_tcp_resend(pcb, last) != ERR_OK) return;
    brisel_pace_resent(pcb);
  }
  ++counts.probes;
  f.probing = true;
  f.probeEnd = pcb->snd_nxt;
  pcb->rtime = 0;  // the timeout runs from the probe
}

void onTimer(void* arg) {
  auto& f = *static_cast<Flight*>(arg);
  f.timerPending = false;
  f.timerAt = kNever;
  const auto now = Clock::now();
  if (f.reorderAt <= now && detectLoss(f, now) && (f.pcb->flags & TF_SACK)) {
    enterRecovery(f.pcb);
    brisel_sack_ack(f.pcb);
    tcp_output(f.pcb);
  }
  if (f.probeAt <= now) {
    f.probeAt = kNever;
    probe(f);
  }
  schedule(f);
}

}  // namespace

RecoveryCounts recoveryCounts() { return counts; }

namespace flight {

void sacked(struct tcp_pcb* pcb, u32_t left, u32_t right, u32_t mergedLeft, u32_t mergedRight) {
  Flight* f = flightOf(pcb);
  if (f == nullptr || f->sent.empty()) return;
  const auto now = Clock::now();
  for (std::size_t i = firstEndingAfter(*f, left); i < f->sent.size(); ++i) {
    Sent& s = f->sent[i];
    if (!TCP_SEQ_LT(s.seq, right)) break;
    if (s.sacked || TCP_SEQ_LT(s.seq, mergedLeft) || TCP_SEQ_GT(s.end, mergedRight)) continue;
    mark(*f, s, [](Sent& x) {
      x.sacked = true;
      x.lost = false;
    });
    delivered(*f, s, now);
  }
}

struct tcp_seg* nextLost(struct tcp_pcb* pcb) {
  Flight* f = flightOf(pcb);
  if (f == nullptr) return nullptr;
  if (f->lostCount == 0) f->lostAt.clear();
  for (; !f->lostAt.empty(); f->lostAt.pop_front()) {
    Sent* s = entryAt(*f, f->lostAt.front());
    if (s != nullptr && s->lost) return s->seg;
  }
  return nullptr;
}

bool resent(const struct tcp_pcb* pcb, u32_t seq) {
  Flight* f = flightOf(pcb);
  if (f == nullptr) return false;
  const Sent* s = entryAt(*f, seq);
  return s != nullptr && s->resent;
}

}  // namespace flight

}  // namespace netstack::detail

using namespace netstack::detail;

extern "C" {

void brisel_flight_sent(struct tcp_pcb* pcb, struct tcp_seg* seg) {
  const u32_t len = TCP_TCPLEN(seg);
  if (len == 0 || (TCPH_FLAGS(seg->tcphdr) & TCP_SYN)) return;
  Flight* f = makeFlight(pcb);
  if (f == nullptr) return;
  const auto now = Clock::now();
  const u32_t seq = lwip_ntohl(seg->tcphdr->seqno), end = seq + len;
  if (f->sent.empty() || !TCP_SEQ_LT(seq, f->sent.back().end)) {
    f->sent.push_back({seg, seq, end, now, f->rate.sent(now, f->inFlight)});
    f->inFlight += len;
    armProbe(*f, now);
    return;
  }
  for (std::size_t i = firstEndingAfter(*f, seq); i < f->sent.size(); ++i) {
    Sent& s = f->sent[i];
    if (!TCP_SEQ_LT(s.seq, end)) break;
    s.state = f->rate.sent(now, f->inFlight);
    mark(*f, s, [&](Sent& x) {
      x.seg = seg;
      x.at = now;
      x.resent = true;
      x.late = !(pcb->flags & TF_RTO);
      x.lost = false;
    });
  }
}

void brisel_flight_ack(struct tcp_pcb* pcb) {
  Flight* f = flightOf(pcb);
  if (f == nullptr) return;
  const auto now = Clock::now();
  while (!f->sent.empty() && TCP_SEQ_LEQ(f->sent.front().end, pcb->lastack)) {
    Sent& s = f->sent.front();
    if (!s.sacked) delivered(*f, s, now);
    mark(*f, s, [](Sent& x) {
      x.sacked = true;
      x.lost = false;
    });
    f->sent.pop_front();
  }
  if (f->probing && TCP_SEQ_GEQ(pcb->lastack, f->probeEnd)) f->probing = false;
  const bool advanced = pcb->lastack != f->lastAck;
  if (advanced) {
    f->lastAck = pcb->lastack;
    armProbe(*f, now);
  }
  if ((pcb->flags & TF_SACK) && detectLoss(*f, now)) enterRecovery(pcb);
  schedule(*f);

  // Fast retransmit may have begun this recovery, before this hook.
  const bool recovering = (pcb->flags & TF_INFR) != 0;
  const bool lost = f->lossNow || (recovering && !f->recovering);
  f->recovering = recovering;
  if (pcb->unsent == nullptr && f->inFlight + pcb->mss < pcb->cwnd) f->rate.appLimited(f->inFlight);
  const auto sample = f->rate.sample(congestion::minRtt(pcb));
  Bbr::Ack ack{
      now,  f->rate.totalDelivered(),   f->deliveredNow, f->inFlight, f->inFlight + f->deliveredNow,
      lost, sample ? &*sample : nullptr};
  f->deliveredNow = 0;
  f->lossNow = false;
  congestion::acked(pcb, ack);
  // An ACK that acknowledges nothing new (SACK blocks in a recovery) frees
  // no send buffer, so lwIP does not call the sent callback; but the
  // recovery goes on sending new data, and a writer that waits for room in
  // the unsent queue waits for that callback. It gets it with 0 bytes.
  if (!advanced && pcb->sent != nullptr) pcb->sent(pcb->callback_arg, pcb, 0);
}

void brisel_flight_timeout(struct tcp_pcb* pcb) {
  ++counts.timeouts;
  Flight* f = flightOf(pcb);
  if (f == nullptr) return;
  // Everything is lost and sent again from the cumulative ACK on; the peer
  // may have dropped what it SACKed.
  for (Sent& s : f->sent) {
    mark(*f, s, [](Sent& x) {
      x.sacked = false;
      x.lost = true;
    });
  }
  f->lostAt.clear();
  f->probing = false;
  f->reorderAt = kNever;
}

}  // extern "C"
