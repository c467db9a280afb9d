/* lwIP's build options for the user-space stack: no operating system (one
 * thread runs every lwIP call, timers are polled), IPv4 with TCP and UDP only,
 * one interface per stack, memory from the C heap so that the sanitizers see
 * every lwIP allocation. Several stacks share the one lwIP core of the
 * process; a hook routes each packet out of the interface owning its source. */
#ifndef BRISEL_LWIPOPTS_H
#define BRISEL_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
/* Only the pools' counts: lwIP keeps them even with its pools on the heap,
 * and the pcb pool's limit is enforced from them (lwip_tcp.cmake). */
#define LWIP_STATS 1
#define MEMP_STATS 1
#define LINK_STATS 0
#define IP_STATS 0
#define IPFRAG_STATS 0
#define ICMP_STATS 0
#define UDP_STATS 0
#define TCP_STATS 0
#define MEM_STATS 0
#define SYS_STATS 0
/* Our C++ files also see the system's htons and friends. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* Every lwIP entry point checks that it runs on the stack's thread. */
#define LWIP_ASSERT_CORE_LOCKED() brisel_lwip_assert_core()

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_SYS_TIMEOUT 16
/* Every TCP pcb of the process but listeners: each stack's connections are
 * capped (netstack/limits.h), and the rest are for TIME_WAIT, whose oldest
 * lwIP ends when the pool is full. */
#define MEMP_NUM_TCP_PCB 1024
/* Inbound packets are custom pbufs (port/inbound.h). */
#define LWIP_SUPPORT_CUSTOM_PBUF 1

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
/* Enough fragments for one 64 KiB datagram at the smallest MTU we meet. */
#define IP_REASS_MAX_PBUFS 128

#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_LOOPBACK_MAX_PBUFS 256
#define LWIP_NETIF_TX_SINGLE_PBUF 1

/* The effective MSS follows each interface's MTU. Each connection holds at
 * most TCP_WND received and TCP_SND_BUF unsent or unacknowledged bytes.
 *
 * The receive window is sized for one flow of 600 Mbit/s at a 40 ms round
 * trip, half again the 400 Mbit/s we must reach there, and no larger: on a
 * fast path the whole window waits in the peer's UDP socket buffer (8 MiB
 * with our 4 MiB request, about 3,500 datagrams of ours), and a 4 MiB window
 * overflowed it whenever the receiver fell behind for a moment, losses lwIP
 * then took seconds to repair. The send buffer covers every byte in flight
 * until it is acknowledged, so it is at least the window.
 * These are bounds, not reservations: with memory from the heap a
 * connection holds only the pbufs of what is queued or in flight, and an
 * idle stack holds none. Scale 7 announces up to 8 MiB. */
#define TCP_MSS 1460
// lwIP counts retransmission timeouts in ticks of twice this interval, and its
// delayed ACKs wait up to one interval. The default (250 ms) makes every loss
// that fast retransmit misses cost at least a second; 25 ms makes it a few
// round trips on a wide-area path. The timer runs only while TCP pcbs exist.
#define TCP_TMR_INTERVAL 25
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (3 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SNDLOWAT (32 * 1024)
/* A reader that takes what arrived opens the window by that much; lwIP's
 * default sends a window update for every 4 segments so opened, on top of the
 * ACK for every second segment. With a window this wide the sender is never
 * short of room in between, so updates wait until a quarter of it opened. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
// Slot 0 holds the tail of each pcb's unacked queue, slot 1 its fast-recovery
// point (see lwip_tcp.cmake), slot 2 its SACK scoreboard (sack.cpp), slot 3
// its CUBIC state (cubic.cpp), slot 4 its pacer (pacing.cpp), slot 5 what its
// out-of-order queue holds (ooseq.cpp).
#define LWIP_TCP_PCB_NUM_EXT_ARGS 6
#define TCP_QUEUE_OOSEQ 1
/* Receivers tell which blocks beyond a hole they hold (four blocks fit in an
 * ACK without timestamps), so that a sender repairs every hole of a window in
 * one round trip instead of one hole per round trip. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
/* Out-of-order data: per connection what the window it offers holds (a whole
 * window after one loss), and a bound on all of it (ooseq.cpp). */
#define TCP_OOSEQ_BYTES_LIMIT(pcb) brisel_ooseq_bytes_limit(pcb)
#define TCP_OOSEQ_PBUFS_LIMIT(pcb) brisel_ooseq_pbufs_limit(pcb)
/* No backlog per listener: a peer's SYNs would fill it for every peer. The
 * caps on connections per peer and per stack count half-open ones instead. */
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0

/* Checksums are made for every packet sent, in the copy that takes the
 * application's bytes in, but not checked on packets received: the tunnel
 * device hands in only what WireGuard authenticated, which a checksum could
 * not make any more intact. */
#define LWIP_CHECKSUM_ON_COPY 1
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
/* Eight bytes at a time instead of lwIP's two (port.cpp). */
#define LWIP_CHKSUM brisel_lwip_chksum

#define LWIP_RAND() brisel_lwip_rand()
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define LWIP_HOOK_FILENAME "netstack_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) brisel_lwip_route((src), (dest))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) brisel_lwip_rand()

#ifdef __cplusplus
extern "C" {
#endif
void brisel_lwip_assert_core(void);
unsigned int brisel_lwip_rand(void);
/* The Internet checksum of `len` bytes, not inverted, in the byte order of
 * the words as they lie in memory (lwIP's lwip_standard_chksum contract). */
unsigned short brisel_lwip_chksum(const void* data, int len);
#ifdef __cplusplus
}
#endif

#endif
