// Each pcb's congestion controller, and lwIP's congestion hooks handed to
// it (brisel_cc_*, called from our edits of tcp_in.c and tcp_out.c).
//
// With the model-based controller lwIP's own window arithmetic is overruled:
// after every ACK outside a recovery, cwnd is the model's window; in a
// recovery the SACK scoreboard keeps what is in flight within the model's
// window (recoveryWindow) instead of bringing it down by proportional rate
// reduction; congestion avoidance adds nothing; a timeout restarts the
// model's window from four segments, as lwIP restarts its own from one.
//
// State per pcb (extension slot 7, made on the first ask, freed with the
// pcb): the model, or a mark that the pcb runs CUBIC.
//
// Locking: none; lwIP calls all of this on the netstack's one core thread.
#include "congestion.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "lwip/priv/tcp_priv.h"
#include "netstack/congestion.h"
#include "netstack_hooks.h"

namespace netstack {

namespace {
std::atomic<CongestionControl> chosen{CongestionControl::model};
}  // namespace

void setCongestionControl(CongestionControl cc) { chosen = cc; }
CongestionControl congestionControl() { return chosen; }

namespace detail {

namespace {

constexpr int kSlot = 7;
static_assert(kSlot < LWIP_TCP_PCB_NUM_EXT_ARGS);
// Ten segments (RFC 6928).
constexpr std::uint64_t kInitialSegments = 10;

// Stands in the slot of a pcb that runs CUBIC.
char cubicMark;

void destroyModel(u8_t, void* data) {
  if (data != &cubicMark) delete static_cast<Bbr*>(data);
}

constexpr tcp_ext_arg_callbacks kCallbacks = {&destroyModel, nullptr};

// The pcb's model; null for a CUBIC pcb, or when memory ran out.
Bbr* modelOf(struct tcp_pcb* pcb) {
  void* data = pcb->ext_args[kSlot].data;
  if (data == nullptr) {
    if (chosen == CongestionControl::cubic) {
      data = &cubicMark;
    } else {
      data = new (std::nothrow) Bbr(pcb->mss, kInitialSegments * pcb->mss, brisel_lwip_rand());
      if (data == nullptr) return nullptr;
    }
    pcb->ext_args[kSlot].data = data;
    pcb->ext_args[kSlot].callbacks = &kCallbacks;
  }
  return data == &cubicMark ? nullptr : static_cast<Bbr*>(data);
}

const Bbr* modelOf(const struct tcp_pcb* pcb) {
  void* data = pcb->ext_args[kSlot].data;
  return data == nullptr || data == &cubicMark ? nullptr : static_cast<const Bbr*>(data);
}

tcpwnd_size_t window(const Bbr& m) {
  return tcpwnd_size_t(std::min<std::uint64_t>(m.cwnd(), TCPWND_MAX));
}

}  // namespace

namespace congestion {

bool model(struct tcp_pcb* pcb) { return modelOf(pcb) != nullptr; }

std::optional<Bbr::State> modelState(const struct tcp_pcb* pcb) {
  const Bbr* m = modelOf(pcb);
  if (m == nullptr) return std::nullopt;
  return m->state();
}

void acked(struct tcp_pcb* pcb, const Bbr::Ack& ack) {
  Bbr* m = modelOf(pcb);
  if (m == nullptr) return;
  m->onAck(ack);
  if (!(pcb->flags & TF_INFR)) pcb->cwnd = window(*m);
}

std::uint64_t recoveryWindow(const struct tcp_pcb* pcb) {
  const Bbr* m = modelOf(pcb);
  return m != nullptr ? m->cwnd() : 0;
}

double pacingRate(const struct tcp_pcb* pcb) {
  const Bbr* m = modelOf(pcb);
  return m != nullptr ? m->pacingRate() : 0;
}

Clock::duration minRtt(const struct tcp_pcb* pcb) {
  const Bbr* m = modelOf(pcb);
  return m != nullptr && m->hasMinRtt() ? m->minRtt() : Clock::duration{};
}

}  // namespace congestion

}  // namespace detail
}  // namespace netstack

using namespace netstack::detail;

extern "C" {

u32_t brisel_cc_loss(struct tcp_pcb* pcb) {
  Bbr* m = modelOf(pcb);
  return m != nullptr ? window(*m) : cubic::loss(pcb);
}

// Without asking for a model: a SYN's timeout comes before the pcb knows its MSS.
void brisel_cc_timeout(struct tcp_pcb* pcb) {
  Bbr* m = const_cast<Bbr*>(modelOf(static_cast<const struct tcp_pcb*>(pcb)));
  if (m != nullptr) return m->onTimeout();
  cubic::timeout(pcb);
}

void brisel_cc_avoid(struct tcp_pcb* pcb, u32_t acked) {
  if (modelOf(pcb) == nullptr) cubic::avoid(pcb, acked);
}

}  // extern "C"
