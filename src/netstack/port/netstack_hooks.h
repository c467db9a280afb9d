/* Declarations of the hooks named in lwipopts.h, seen by lwIP's sources
 * after its own types. */
#ifndef BRISEL_NETSTACK_HOOKS_H
#define BRISEL_NETSTACK_HOOKS_H

#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif
/* The interface whose address is `src`; NULL when no source is given or none owns it. */
struct netif* brisel_lwip_route(const ip4_addr_t* src, const ip4_addr_t* dest);

/* The SACK scoreboard (sack.cpp), called from our edits of tcp_in.c and
 * tcp_out.c (lwip_tcp.cmake) on the core's thread. Sequence numbers are in
 * host order. */
struct tcp_pcb;
struct tcp_seg;
/* One block of an incoming segment's SACK option. */
void brisel_sack_block(struct tcp_pcb* pcb, u32_t left, u32_t right);
/* Fast retransmit has just begun; lwIP requeued the first unacked segment. */
void brisel_sack_enter(struct tcp_pcb* pcb);
/* Segments left the unacked queue for the unsent one (a retransmission). */
void brisel_sack_requeued(struct tcp_pcb* pcb);
/* Whether the scoreboard, not NewReno's partial ACKs, drives this recovery. */
int brisel_sack_recovering(const struct tcp_pcb* pcb);
/* An ACK has been processed: retransmit the holes it shows lost. */
void brisel_sack_ack(struct tcp_pcb* pcb);
/* Sends an unacked segment again where it stands in the queue (tcp_out.c). */
err_t brisel_tcp_resend(struct tcp_pcb* pcb, struct tcp_seg* seg);

/* CUBIC congestion avoidance (cubic.cpp). At fast retransmit: the new
 * ssthresh. */
u32_t brisel_cc_loss(struct tcp_pcb* pcb);
/* A retransmission timeout, before lwIP shrinks the window. */
void brisel_cc_timeout(struct tcp_pcb* pcb);
/* `acked` new bytes acknowledged in congestion avoidance: grows cwnd. */
void brisel_cc_avoid(struct tcp_pcb* pcb, u32_t acked);

/* Caps on connections (admission.cpp). Whether a SYN from `remote` to the
 * stack at `local` may become a connection; if not, it is answered with a
 * reset. */
int brisel_tcp_admit(const ip_addr_t* local, const ip_addr_t* remote);
/* A pcb from the pool, or NULL once it holds MEMP_NUM_TCP_PCB. */
struct tcp_pcb* brisel_tcp_pcb_alloc(void);

/* Bounds on out-of-order data (ooseq.cpp). The most bytes, and pbufs, the
 * pcb's ooseq queue may hold. */
u32_t brisel_ooseq_bytes_limit(const struct tcp_pcb* pcb);
u16_t brisel_ooseq_pbufs_limit(const struct tcp_pcb* pcb);
/* An out-of-order segment holding `p` has been processed (queued, or not). */
void brisel_ooseq_queued(struct tcp_pcb* pcb, const struct pbuf* p);

/* Pacing (pacing.cpp). Whether the segment of `len` bytes at `seq` may leave
 * now; if not, tcp_output runs again shortly. */
int brisel_pace_allow(struct tcp_pcb* pcb, u32_t seq, u32_t len);
/* Something was sent again: the running round-trip sample is void. */
void brisel_pace_resent(struct tcp_pcb* pcb);
/* An ACK has been processed; `recovering`: loss recovery is under way, so
 * the round trip it shows may include a retransmission. */
void brisel_pace_ack(struct tcp_pcb* pcb, int recovering);
#ifdef __cplusplus
}
#endif

#endif
