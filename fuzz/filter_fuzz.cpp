// Arbitrary bytes as an IPv4 packet through the packet filter's parser, then
// as an outgoing and an incoming packet against a flow table and the default
// and open rules. Checks what the accept rules rely on: only IPv4 with whole
// headers parses, later fragments and other protocols carry no ports, only
// TCP carries the ACK flag, a noted flow's reply is recognised, and open
// rules let every parsed packet in.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/filter_tun.h"

namespace {

using namespace engine;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const auto p = parse(packet);
  if (!p) return 0;
  check(size >= 20 && data[0] >> 4 == 4 && std::size_t(data[0] & 0x0f) * 4 <= size);
  check(p->protocol == data[9]);
  const bool hasPorts = !p->fragment && (p->protocol == kProtoTcp || p->protocol == kProtoUdp);
  if (!hasPorts) check(p->sourcePort == 0 && p->destinationPort == 0);
  if (p->protocol != kProtoTcp || p->fragment) check(!p->ack);

  FlowTable flows;
  const FlowTable::Time now{std::chrono::hours(1)};
  FilterRules closed;
  FilterRules open;
  open.incoming = true;
  check(open.allow(flows, now, *p));
  const bool before = closed.allow(flows, now, *p);
  if (p->protocol == kProtoUdp && !p->fragment) {
    // The host sent this datagram; its mirror image is the reply.
    flows.note(FlowKey{p->destination, p->destinationPort, p->sourcePort}, now);
    ParsedPacket reply = *p;
    std::swap(reply.source, reply.destination);
    std::swap(reply.sourcePort, reply.destinationPort);
    check(closed.allow(flows, now + std::chrono::seconds(59), reply));
    check(!closed.allow(flows, now + kFlowLifetime, reply));
    check(!before);
  }
  return 0;
}
