// Receive windows and send buffers that follow the path (window.cpp): each
// connection starts with the windows it always had and grows them, out of
// budgets the whole process shares, to what its measured path needs.
// Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lwip/tcp.h"

namespace netstack::detail::window {

// In-order data has arrived on the connection.
void received(struct tcp_pcb* pcb);
// In-order data `p` is kept until the application reads it. What its memory
// holds beyond 9/4 of its bytes is taken out of the window the connection
// takes data into (lwIP never shrinks the window it announced, so a peer
// sending tiny segments finds the end dropped), so that a window's worth of
// unread data holds at most 9/4 of the window however small its segments;
// returns what was taken, for refund() once the application has read `p`.
std::uint32_t charge(struct tcp_pcb* pcb, const struct pbuf* p);
void refund(struct tcp_pcb* pcb, std::uint32_t charged);
// The application took `bytes` of it.
void read(struct tcp_pcb* pcb, std::size_t bytes);
// The most the connection's receive window offers now.
std::uint32_t receiveCap(const struct tcp_pcb* pcb);
// The most bytes lwIP may hold for the connection to send (queued and
// unacknowledged): twice its congestion window and `beyondWindow` more,
// within what the budget grants.
std::size_t sendCap(struct tcp_pcb* pcb, std::size_t beyondWindow);
// The connection is closed: what it grew goes back to the budgets, and
// lwIP is told the window is whole again (lwIP resets a connection closed
// while its window is short of the most, as one whose data was not read).
void release(struct tcp_pcb* pcb);

// What all connections have grown beyond their first windows, now.
std::size_t receiveGrown();
std::size_t sendGrown();

}  // namespace netstack::detail::window
