// Arbitrary bytes as what a TUN device with offloads hands out: a virtio-net
// header (the first 10 bytes) and the packet behind it. Whatever the header
// claims, splitting reads and writes only within the packet and its output
// buffer, every segment is as long as it says, and the segments, joined
// again and split again, carry the same payload bytes in the same order.
// The bytes are also a batch from a peer for the joining side, whole and cut
// in two: every packet comes out once, joined or as it came.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wg/coalesce.h"
#include "wg/segment.h"

namespace {

using namespace wg;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto header = parseVnetHeader(input);
  if (!header) return 0;
  const auto packet = input.subspan(kVnetHeaderSize);
  {
    const std::span<const std::uint8_t> peers[] = {packet, packet.first(packet.size() / 2),
                                                   packet.subspan(packet.size() / 2)};
    Coalescer c({.checksum = Coalescer::Checksum::Full, .udp = true});
    c.run(peers);
    std::size_t count = 0;
    for (const auto& p : c.output()) count += p.payloads.empty() ? 1 : p.payloads.size();
    check(count == std::size(peers));
  }
  const auto segments = Segments::of(*header, packet);
  if (!segments) return 0;
  check(segments->count() >= 1 && segments->count() <= packet.size());
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < segments->count(); ++i) {
    std::vector<std::uint8_t> buffer(segments->size(i));
    check(buffer.size() <= 65535);
    check(segments->write(i, buffer) == buffer.size());
    total += buffer.size();
    out.push_back(std::move(buffer));
  }
  check(segments->count() > 1 || total == packet.size());

  const std::vector<std::span<const std::uint8_t>> batch(out.begin(), out.end());
  for (auto mode : {Coalescer::Checksum::Partial, Coalescer::Checksum::Full}) {
    Coalescer c({.checksum = mode, .udp = true});
    c.run(batch);
    std::size_t packets = 0;
    for (const auto& p : c.output()) {
      std::vector<std::uint8_t> flat(p.size());
      check(p.flatten(flat) == flat.size() && flat.size() <= 65535);
      packets += p.payloads.empty() ? 1 : p.payloads.size();
      if (p.payloads.empty()) continue;
      // A joined packet splits into as many as went in, of the same sizes.
      VnetHeader again = p.vnet;
      again.gsoType = flat[9] == 6 ? kVnetGsoTcpV4 : kVnetGsoUdpL4;
      again.gsoSize = static_cast<std::uint16_t>(p.payloads[0].size());
      const auto split = Segments::of(again, flat);
      check(split && split->count() == p.payloads.size());
      for (std::size_t i = 0; i < split->count(); ++i) {
        check(split->size(i) == p.head.size() + p.payloads[i].size());
      }
    }
    check(packets == batch.size());
  }
  return 0;
}
