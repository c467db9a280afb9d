// The congestion controller of each pcb (congestion.cpp): the model-based
// one (bbr.h) or CUBIC (cubic.cpp), chosen by netstack/congestion.h when
// the pcb first sends data. Core thread only.
#pragma once

#include <optional>

#include "bbr.h"
#include "lwip/tcp.h"

namespace netstack::detail {

namespace congestion {
// Whether the pcb's connection uses the model-based controller.
bool model(struct tcp_pcb* pcb);
// The model's state; none for CUBIC or before the pcb sent data.
std::optional<Bbr::State> modelState(const struct tcp_pcb* pcb);
// What an ACK delivered (flight.cpp): the model's turn. Outside a recovery
// it sets the pcb's window; in one the SACK scoreboard does.
void acked(struct tcp_pcb* pcb, const Bbr::Ack& ack);
// The model's window, which bounds what is in flight during a loss
// recovery too; 0 for CUBIC, whose recovery proportional rate reduction
// paces down to ssthresh.
std::uint64_t recoveryWindow(const struct tcp_pcb* pcb);
// Bytes per second the pacer keeps to; 0 when the controller sets none.
double pacingRate(const struct tcp_pcb* pcb);
// The shortest interval a delivery-rate sample may have: the model's least
// round trip (0 before it has one, and for CUBIC).
Clock::duration minRtt(const struct tcp_pcb* pcb);
}  // namespace congestion

namespace cubic {
// At fast retransmit: the new ssthresh.
u32_t loss(struct tcp_pcb* pcb);
// A retransmission timeout, before lwIP shrinks the window.
void timeout(struct tcp_pcb* pcb);
// `acked` new bytes acknowledged in congestion avoidance: grows cwnd.
void avoid(struct tcp_pcb* pcb, u32_t acked);
}  // namespace cubic

}  // namespace netstack::detail
