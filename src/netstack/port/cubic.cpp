// CUBIC congestion avoidance (RFC 9438) for lwIP's TCP, in place of its
// Reno growth of one segment per round trip.
//
// Why: after a loss Reno halves the window and regrows it by one segment a
// round trip. At 40 ms and windows of a thousand segments and more that
// takes most of a minute, and a path that loses a burst every few seconds
// keeps the window a fraction of what the path carries. CUBIC keeps 70 % of
// the window at a loss, grows back towards the window where the loss
// happened (W_max) along a cubic curve that flattens there, probes beyond it
// slowly at first, and never grows slower than Reno would (the Reno-friendly
// estimate). Slow start, fast recovery and the timeout's reset to one segment
// stay lwIP's own; a timeout only restarts the curve.
//
// State per pcb (extension slot 3, made on the first congestion-avoidance
// ACK or loss, freed with the pcb): W_max, the curve's epoch and K, the
// Reno-friendly estimate, and the fraction of a byte of growth not yet
// added. Windows are counted in segments of the pcb's MSS as doubles.
//
// Locking: none; lwIP calls all of this on the netstack's one core thread.
#include <algorithm>
#include <cmath>
#include <new>

#include "congestion.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"

namespace netstack::detail::cubic {

namespace {

constexpr int kSlot = 3;
constexpr double kC = 0.4;     // segments per second cubed
constexpr double kBeta = 0.7;  // the window kept at a loss
constexpr double kAlpha = 3 * (1 - kBeta) / (1 + kBeta);
// Growth never takes cwnd beyond what the send buffer could have in flight.
constexpr double kMaxWindow = 2.0 * TCP_SND_BUF;

struct Cubic {
  double wMax = 0;      // segments; 0 before the first loss
  u32_t epoch = 0;      // sys_now() when this curve began; 0: none yet
  double k = 0;         // seconds from the epoch to W_max
  double wEst = 0;      // segments, the Reno-friendly estimate
  double fraction = 0;  // bytes of growth below one byte
};

void destroyCubic(u8_t, void* data) { delete static_cast<Cubic*>(data); }

constexpr tcp_ext_arg_callbacks kCallbacks = {&destroyCubic, nullptr};

Cubic* cubicOf(struct tcp_pcb* pcb) {
  auto* c = static_cast<Cubic*>(pcb->ext_args[kSlot].data);
  if (c == nullptr) {
    c = new (std::nothrow) Cubic;
    if (c == nullptr) return nullptr;
    pcb->ext_args[kSlot].data = c;
    pcb->ext_args[kSlot].callbacks = &kCallbacks;
  }
  return c;
}

double segments(const struct tcp_pcb* pcb, double bytes) { return bytes / pcb->mss; }

// The window at which the loss happened, with fast convergence: a flow whose
// losses come at ever smaller windows gives way to newer flows.
void noteLoss(Cubic& c, const struct tcp_pcb* pcb) {
  const double w = segments(pcb, pcb->cwnd);
  c.wMax = w < c.wMax ? w * (1 + kBeta) / 2 : w;
  c.epoch = 0;
}

}  // namespace

u32_t loss(struct tcp_pcb* pcb) {
  const double flight = std::min<double>(pcb->cwnd, pcb->snd_wnd);
  Cubic* c = cubicOf(pcb);
  if (c == nullptr) return (u32_t)(flight / 2);  // Reno's
  noteLoss(*c, pcb);
  return (u32_t)(flight * kBeta);
}

void timeout(struct tcp_pcb* pcb) {
  Cubic* c = cubicOf(pcb);
  if (c == nullptr) return;
  // In fast recovery the loss is noted already, and cwnd is not the window.
  if (pcb->flags & TF_INFR) {
    c->epoch = 0;
  } else {
    noteLoss(*c, pcb);
  }
}

void avoid(struct tcp_pcb* pcb, u32_t acked) {
  Cubic* c = cubicOf(pcb);
  if (c == nullptr) {  // Reno's one segment per window
    TCP_WND_INC(pcb->bytes_acked, acked);
    if (pcb->bytes_acked >= pcb->cwnd) {
      pcb->bytes_acked = (tcpwnd_size_t)(pcb->bytes_acked - pcb->cwnd);
      TCP_WND_INC(pcb->cwnd, pcb->mss);
    }
    return;
  }
  const u32_t now = sys_now();
  const double w = segments(pcb, pcb->cwnd);
  if (c->epoch == 0) {
    c->epoch = now == 0 ? 1 : now;
    if (c->wMax > w) {
      c->k = std::cbrt((c->wMax - w) / kC);
    } else {
      c->k = 0;
      c->wMax = w;
    }
    c->wEst = w;
    c->fraction = 0;
  }
  // The curve one round trip ahead, as RFC 9438 aims it; lwIP's smoothed
  // round trip is in slow-timer ticks, eight times over.
  const double rtt = (pcb->sa >> 3) * (TCP_SLOW_INTERVAL / 1000.0);
  const double t = (now - c->epoch) / 1000.0 + rtt;
  double target = c->wMax + kC * std::pow(t - c->k, 3);
  target = std::clamp(target, w, 1.5 * w);
  c->wEst += kAlpha * segments(pcb, acked) / w;
  double grow;
  if (c->wEst > target) {
    grow = (c->wEst - w) * pcb->mss;
  } else {
    grow = (target - w) / w * acked;
  }
  grow = std::min(grow + c->fraction, kMaxWindow - pcb->cwnd);
  if (grow < 1) {
    c->fraction = std::max(grow, 0.0);
    return;
  }
  const auto whole = (tcpwnd_size_t)grow;
  c->fraction = grow - whole;
  TCP_WND_INC(pcb->cwnd, whole);
}

}  // namespace netstack::detail::cubic
