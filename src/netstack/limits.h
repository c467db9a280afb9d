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

}  // namespace netstack
