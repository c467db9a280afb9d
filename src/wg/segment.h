// Splitting what a TUN device with offloads hands out: behind its virtio-net
// header comes either one packet, whose transport checksum the kernel may
// have left for us to complete, or a run of TCP or UDP segments (up to 64 KB)
// under one IPv4 header, which becomes MTU-sized packets here.
//
// Each segment gets the run's headers with its own lengths, IP id (the
// first's plus its index), sequence number (TCP) and checksums computed in
// full; FIN and PSH stay on the last TCP segment only, CWR on the first.
// Nothing is trusted that can be checked: the headers are read from the
// packet (the header's length field is a hint and ignored), and a run that
// is not IPv4 TCP or UDP, has fragment bits, or whose headers do not fit is
// refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wg/vnet_header.h"

namespace wg {

class Segments {
 public:
  // None: a packet no tunnel device could have meant (dropped).
  static std::optional<Segments> of(const VnetHeader& header, std::span<const std::uint8_t> packet);

  std::size_t count() const { return count_; }
  // The size of segment `i` (i < count()).
  std::size_t size(std::size_t i) const;
  // Writes segment `i` into `out` and returns its size; 0 when `out` is
  // shorter than that.
  std::size_t write(std::size_t i, std::span<std::uint8_t> out) const;

 private:
  enum class Kind { Single, Tcp, Udp };
  Segments(Kind kind, std::span<const std::uint8_t> packet) : kind_(kind), packet_(packet) {}

  Kind kind_;
  std::span<const std::uint8_t> packet_;
  std::size_t count_ = 1;
  std::size_t headers_ = 0;   // IP and transport headers of every segment (Tcp, Udp)
  std::size_t ipHeader_ = 0;  // (Tcp, Udp)
  std::size_t segment_ = 0;   // payload bytes of each segment but the last (Tcp, Udp)
  // Single: where the kernel left the checksum to complete, if it did.
  std::optional<std::size_t> checksumStart_;
  std::size_t checksumField_ = 0;
};

}  // namespace wg
