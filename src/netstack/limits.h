// The user-space stack's bounds on what its peers can make it hold, shared by
// the stack (interface.cpp, tcp.cpp) and its lwIP port (port/admission.cpp,
// port/inbound.cpp, port/ooseq.cpp).
//
// Packets: each stack queues at most kMaxQueuedPackets on their way into
// lwIP and as many on their way out (interface.h).
//
// Connections: each stack holds at most kMaxConnections, both directions and
// half-open ones counted, and of these a peer (a remote address) may have
// opened at most kMaxConnectionsPerPeer. A SYN beyond either is answered with
// a reset; a dial beyond the first fails with an error saying so. A node needs
// far fewer: 16 streams, the fetches beside them and a peer's use of the
// exposed services. Connections in TIME_WAIT are not counted; lwIP's pool of
// pcbs (MEMP_NUM_TCP_PCB in lwipopts.h, enforced for the heap in
// lwip_tcp.cmake) bounds them, ending the oldest when it is full.
//
// Windows: each connection starts with a receive window of
// BRISEL_TCP_INITIAL_WND and a send buffer of kBaseSendBuffer and grows them
// to what its measured path needs, at most TCP_WND and TCP_SND_BUF
// (port/lwipopts.h), out of budgets of kMaxReceiveGrowth and
// kMaxSendGrowth that all of the process's connections share
// (port/window.cpp). A connection's unread data and what a peer may have
// in flight to it stay within its window, and the memory unread data holds
// within 9/4 of it however small its segments (the rest of their overhead
// is charged to the window); so all unread data of a stack stays within
// 9/4 of kMaxConnections first windows and kMaxReceiveGrowth. What a
// connection holds to send stays within its send buffer.
//
// Out-of-order data: each connection keeps at most its receive window of it;
// all of the process's connections together keep at most kMaxOoseqBytes,
// counted as the memory the queued segments hold (port/ooseq.cpp).
#pragma once

#include <cstddef>

namespace netstack {

inline constexpr std::size_t kMaxQueuedPackets = 4096;
inline constexpr int kMaxConnections = 256;
inline constexpr int kMaxConnectionsPerPeer = 64;
// About ten of today's 3 MiB windows, counted in the 2 KiB blocks their
// segments take (port/inbound.cpp). A budget, not a product: flows with
// larger windows share it, and one flow's recovery rarely holds a whole
// window.
inline constexpr std::size_t kMaxOoseqBytes = std::size_t(48) << 20;
inline constexpr std::size_t kBaseSendBuffer = std::size_t(4) << 20;
// Four flows at the most each: 1 Gbit/s over 100 ms, with room.
inline constexpr std::size_t kMaxReceiveGrowth = std::size_t(64) << 20;
inline constexpr std::size_t kMaxSendGrowth = std::size_t(64) << 20;

}  // namespace netstack
