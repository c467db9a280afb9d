// Caps on the TCP connections of one stack (netstack/limits.h), counted over
// lwIP's active pcbs each time a connection would begin: a SYN to a listener
// (brisel_tcp_admit, asked by our edit of tcp_listen_input before it makes a
// pcb, which answers a refusal with a reset) or a dial (roomToDial). Half-open
// connections are active pcbs, so they count from their SYN. A connection a
// peer opened is one made by a listener (lwIP keeps the pcb's `listener`
// until that listener closes).
//
// The pool limit (brisel_tcp_pcb_alloc, which our edit of tcp_alloc calls in
// place of memp_malloc): with the pools on the heap lwIP counts its pcbs but
// never runs out, so its answer to a full pool, ending the oldest connection
// in TIME_WAIT, never came.
//
// Locking: none; called on the netstack's one core thread.
#include "admission.h"

#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "netstack/limits.h"
#include "netstack_hooks.h"

namespace netstack::detail {

namespace {

struct Count {
  int all = 0;
  int fromPeer = 0;
};

Count count(const ip_addr_t& local, const ip_addr_t* remote) {
  Count c;
  for (const struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (!ip_addr_cmp(&pcb->local_ip, &local)) continue;
    ++c.all;
    if (remote && pcb->listener && ip_addr_cmp(&pcb->remote_ip, remote)) ++c.fromPeer;
  }
  return c;
}

}  // namespace

bool roomToDial(const ip_addr_t& local) { return count(local, nullptr).all < kMaxConnections; }

}  // namespace netstack::detail

extern "C" {

int brisel_tcp_admit(const ip_addr_t* local, const ip_addr_t* remote) {
  const auto c = netstack::detail::count(*local, remote);
  return c.all < netstack::kMaxConnections && c.fromPeer < netstack::kMaxConnectionsPerPeer;
}

struct tcp_pcb* brisel_tcp_pcb_alloc(void) {
  if (lwip_stats.memp[MEMP_TCP_PCB]->used >= MEMP_NUM_TCP_PCB) return nullptr;
  return static_cast<struct tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
}

}  // extern "C"
