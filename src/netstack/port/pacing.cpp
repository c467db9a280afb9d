// Pacing of lwIP's TCP output: new segments leave at a rate of the window
// per round trip (times a gain), not in back-to-back bursts.
//
// Why: lwIP sends whatever the window allows the moment an ACK opens it. ACKs
// reach the stack in batches (a tunnel device hands over what queued), so a
// sender releases tens to hundreds of segments at once, and a path with a
// short queue somewhere (a delay line's socket that falls behind for a few
// milliseconds) drops the tail of each burst: loss that then halves the
// window. Spread out, the same window passes.
//
// How: a token bucket per pcb (extension slot 4, made on the first segment
// sent once a round trip is known, freed with the pcb). It fills at the
// rate the model-based controller sets (congestion.h), or for CUBIC at
// gain * cwnd / srtt, 2 in slow start and 1.25 after (as Linux paces), and
// holds at most a millisecond of that rate or four segments, whichever is
// more. A segment that finds too few tokens stays queued, and a one
// millisecond lwIP timeout calls tcp_output again. lwIP's timeouts count
// whole milliseconds, so that call comes up to a millisecond or two late;
// while the pacer is what holds the sender back, the bucket keeps what
// accrued meanwhile (up to kCatchUpSeconds of the rate), or a late timer
// would cost the flow a third of its rate and more. The round trip is our own
// microsecond measurement of one segment at a time (Karn's rule: none across
// any retransmission, which would stretch it by a timeout), since lwIP's is
// in 50 ms ticks.
//
// Locking: none; lwIP calls all of this on the netstack's one core thread.
#include <algorithm>
#include <chrono>
#include <new>

#include "congestion.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "netstack_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlot = 4;
constexpr double kSlowStartGain = 2.0;
constexpr double kAvoidanceGain = 1.25;
constexpr double kBurstSeconds = 0.001;
constexpr double kCatchUpSeconds = 0.01;
constexpr u32_t kBurstSegments = 4;
constexpr u32_t kRetryMs = 1;

struct Pacer {
  struct tcp_pcb* pcb = nullptr;
  double tokens = 0;  // bytes
  Clock::time_point filled;
  double srtt = 0;  // seconds; 0 until the first sample
  bool sampling = false;
  u32_t sampleSeq = 0;
  Clock::time_point sampleAt;
  bool retryPending = false;
  bool holding = false;  // the last segment asked for was held back
};

void retry(void* arg) {
  auto* p = static_cast<Pacer*>(arg);
  p->retryPending = false;
  tcp_output(p->pcb);
}

void destroyPacer(u8_t, void* data) {
  auto* p = static_cast<Pacer*>(data);
  if (p->retryPending) sys_untimeout(&retry, p);
  delete p;
}

constexpr tcp_ext_arg_callbacks kCallbacks = {&destroyPacer, nullptr};

Pacer* pacerOf(struct tcp_pcb* pcb) {
  auto* p = static_cast<Pacer*>(pcb->ext_args[kSlot].data);
  if (p == nullptr) {
    p = new (std::nothrow) Pacer;
    if (p == nullptr) return nullptr;
    p->pcb = pcb;
    p->filled = Clock::now();
    pcb->ext_args[kSlot].data = p;
    pcb->ext_args[kSlot].callbacks = &kCallbacks;
  }
  return p;
}

}  // namespace

extern "C" {

int brisel_pace_allow(struct tcp_pcb* pcb, u32_t seq, u32_t len) {
  Pacer* p = pacerOf(pcb);
  if (p == nullptr) return 1;
  const auto now = Clock::now();
  // A new segment (not a retransmission) starts a sample when none runs.
  if (!p->sampling && !TCP_SEQ_LT(seq, pcb->snd_nxt)) {
    p->sampling = true;
    p->sampleSeq = seq + len;
    p->sampleAt = now;
  }
  double rate = netstack::detail::congestion::pacingRate(pcb);
  if (rate <= 0) {
    if (p->srtt <= 0) return 1;
    const double gain = pcb->cwnd < pcb->ssthresh ? kSlowStartGain : kAvoidanceGain;
    rate = gain * pcb->cwnd / p->srtt;
  }
  const double burst = std::max<double>(rate * kBurstSeconds, kBurstSegments * pcb->mss);
  const double elapsed = std::chrono::duration<double>(now - p->filled).count();
  p->tokens = std::min(p->holding ? rate * kCatchUpSeconds : burst, p->tokens + rate * elapsed);
  p->filled = now;
  p->holding = p->tokens < len;
  if (!p->holding) {
    p->tokens -= len;
    return 1;
  }
  if (!p->retryPending) {
    p->retryPending = true;
    sys_timeout(kRetryMs, &retry, p);
  }
  return 0;
}

void brisel_pace_resent(struct tcp_pcb* pcb) {
  auto* p = static_cast<Pacer*>(pcb->ext_args[kSlot].data);
  if (p != nullptr) p->sampling = false;
}

void brisel_pace_ack(struct tcp_pcb* pcb, int recovering) {
  auto* p = static_cast<Pacer*>(pcb->ext_args[kSlot].data);
  if (p == nullptr || !p->sampling) return;
  if (recovering) {  // the sample's ACK may wait for a hole to be repaired
    p->sampling = false;
    return;
  }
  if (TCP_SEQ_LT(pcb->lastack, p->sampleSeq)) return;
  p->sampling = false;
  const double rtt = std::chrono::duration<double>(Clock::now() - p->sampleAt).count();
  p->srtt = p->srtt <= 0 ? rtt : p->srtt + (rtt - p->srtt) / 8;
}

}  // extern "C"
