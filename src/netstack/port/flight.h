// What each pcb has in flight, segment by segment (flight.cpp), for loss
// detection by time (RACK) and the tail-loss probe (TLP), shared with the
// SACK scoreboard (sack.cpp). Core thread only.
#pragma once

#include <cstdint>

#include "lwip/tcp.h"

namespace netstack::detail {

// Process-wide counts of how losses were repaired, for tests and benchmarks.
struct RecoveryCounts {
  std::uint64_t timeouts = 0;    // retransmission timeouts
  std::uint64_t probes = 0;      // tail-loss probes sent
  std::uint64_t lostByTime = 0;  // segments RACK marked lost
};
RecoveryCounts recoveryCounts();

namespace flight {
// The peer SACKed [left, right) for the first time; [mergedLeft,
// mergedRight) is the whole SACKed range that now holds it. Segments wholly
// within that range that overlap [left, right) count as delivered.
void sacked(struct tcp_pcb* pcb, u32_t left, u32_t right, u32_t mergedLeft, u32_t mergedRight);
// The segment RACK marked lost first that is not yet sent again; null when
// there is none.
struct tcp_seg* nextLost(struct tcp_pcb* pcb);
// Whether the segment that starts at `seq` has been sent more than once.
bool resent(const struct tcp_pcb* pcb, u32_t seq);
}  // namespace flight

namespace sack {
// The right edge of the SACKed range holding `seq`, or `seq` when none does.
u32_t coveredEnd(const struct tcp_pcb* pcb, u32_t seq);
}  // namespace sack

}  // namespace netstack::detail
