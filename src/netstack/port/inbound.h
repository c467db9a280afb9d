// Packets handed to lwIP's input, each in one heap block of its own: a custom
// pbuf, the block's size and the packet's bytes. So what a packet costs is
// known exactly wherever lwIP keeps it (ooseq.cpp counts queued segments by
// it), and the bytes that all such blocks hold right now are counted.
//
// Threads: any thread may make a packet and free one (the tunnel device's
// write makes them, lwIP frees them on the core's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct pbuf;

namespace netstack::detail {

// A pbuf holding a copy of `packet` (at most 65,535 bytes); null when
// memory runs out.
struct pbuf* inboundPacket(std::span<const std::uint8_t> packet);
// The heap block behind `p` alone, not the rest of its chain: exact for an
// inbound packet, the pbuf and its bytes for any other.
std::size_t blockSize(const struct pbuf* p);
// Bytes held by the inbound packets of the whole process that are not yet
// freed.
std::size_t inboundHeld();

}  // namespace netstack::detail
