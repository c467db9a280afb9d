#include "engine/filter_tun.h"

#include <atomic>
#include <utility>
#include <vector>

namespace engine {

bool FilterRules::allow(const FlowTable& flows, FlowTable::Time now, const ParsedPacket& p) const {
  if (incoming || p.fragment) return true;
  switch (p.protocol) {
    case kProtoIcmp:
      return true;
    case kProtoTcp:
      return p.ack || tcp.test(p.destinationPort);
    case kProtoUdp:
      return flows.seen(FlowKey{p.source, p.sourcePort, p.destinationPort}, now);
    default:
      return false;
  }
}

std::shared_ptr<FilterTun> FilterTun::create(std::shared_ptr<wg::Tun> inner, base::Clocks clocks) {
  return std::shared_ptr<FilterTun>(new FilterTun(std::move(inner), std::move(clocks)));
}

FilterTun::FilterTun(std::shared_ptr<wg::Tun> inner, base::Clocks clocks)
    : inner_(std::move(inner)),
      clocks_(std::move(clocks)),
      rules_(std::make_shared<FilterRules>()) {}

void FilterTun::set(bool incoming, std::span<const std::uint16_t> tcp) {
  auto rules = std::make_shared<FilterRules>();
  rules->incoming = incoming;
  for (auto port : tcp) rules->tcp.set(port);
  std::atomic_store(&rules_, std::shared_ptr<const FilterRules>(std::move(rules)));
}

void FilterTun::noteOutgoing(std::span<const std::uint8_t> packet) {
  auto p = parse(packet);
  if (p && p->protocol == kProtoUdp && !p->fragment) {
    flows_.note(FlowKey{p->destination, p->destinationPort, p->sourcePort}, clocks_.monotonic());
  }
}

boost::asio::awaitable<base::Result<std::size_t>> FilterTun::read(std::span<std::uint8_t> packet) {
  auto op = inner_->read(packet);
  auto n = co_await std::move(op);
  if (n.ok() && *n <= packet.size()) noteOutgoing(packet.first(*n));
  co_return n;
}

boost::asio::awaitable<base::Result<std::size_t>> FilterTun::readBatch(
    std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes) {
  auto op = inner_->readBatch(packets, sizes);
  auto n = co_await std::move(op);
  if (n.ok()) {
    for (std::size_t i = 0; i < *n && i < packets.size(); ++i) {
      if (sizes[i] <= packets[i].size()) noteOutgoing(packets[i].first(sizes[i]));
    }
  }
  co_return n;
}

boost::asio::awaitable<base::Error> FilterTun::write(std::span<const std::uint8_t> packet) {
  const auto rules = std::atomic_load(&rules_);
  auto p = parse(packet);
  if (!p || !rules->allow(flows_, clocks_.monotonic(), *p)) co_return base::Error();
  auto op = inner_->write(packet);
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Error> FilterTun::writeBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  const auto rules = std::atomic_load(&rules_);
  const auto now = clocks_.monotonic();
  std::vector<std::span<const std::uint8_t>> kept;
  kept.reserve(packets.size());
  for (auto packet : packets) {
    auto p = parse(packet);
    if (p && rules->allow(flows_, now, *p)) kept.push_back(packet);
  }
  if (kept.empty()) co_return base::Error();
  auto op = inner_->writeBatch(kept);
  co_return co_await std::move(op);
}

}  // namespace engine
