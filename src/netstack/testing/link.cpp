#include "netstack/testing/link.h"

#include <algorithm>

namespace netstacktest {

namespace {

constexpr std::size_t kMaxPacket = 65535;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A uniform draw in [0, 1) from the engine's raw output, the same on every
// platform (the standard's distributions are not).
double uniform(std::mt19937_64& random) { return double(random() >> 11) * 0x1.0p-53; }

}  // namespace

Link::Link(asio::io_context& io, std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to,
           LinkShape shape)
    : io_(io),
      from_(std::move(from)),
      to_(std::move(to)),
      shape_(shape),
      random_(shape.seed),
      wake_(io) {}

void Link::start() {
  asio::co_spawn(io_, intake(), asio::detached);
  asio::co_spawn(io_, delivery(), asio::detached);
}

std::size_t Link::queuedBytes() const {
  if (shape_.rate <= 0) return 0;
  const auto left = std::chrono::duration<double>(busyUntil_ - Clock::now()).count();
  return left > 0 ? std::size_t(left * shape_.rate / 8) : 0;
}

bool Link::lose(std::span<const std::uint8_t> packet) {
  if (dropIf && dropIf(packet)) {
    ++counts_.chosenDrops;
    return true;
  }
  if (shape_.loss <= 0) return false;
  if (runLeft_ == 0) {
    const unsigned burst = std::max(shape_.burst, 1u);
    if (uniform(random_) >= shape_.loss / burst) return false;
    runLeft_ = burst;
  }
  --runLeft_;
  ++counts_.randomLosses;
  return true;
}

void Link::countData(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return;
  const std::size_t ihl = (p[0] & 0xf) * 4u, total = std::size_t(p[2]) << 8 | p[3];
  if (total > p.size() || total < ihl + 20) return;
  const std::uint8_t* t = p.data() + ihl;
  const std::size_t doff = (t[12] >> 4) * 4u;
  if (ihl + doff > total) return;
  const std::size_t payload = total - ihl - doff;
  if (payload == 0) return;
  const std::uint32_t end = be32(t + 4) + std::uint32_t(payload);
  ++counts_.dataSegments;
  counts_.dataBytes += payload;
  if (sentAny_ && std::int32_t(end - highestEnd_) <= 0) {
    ++counts_.retransmitted;
    return;
  }
  highestEnd_ = end;
  sentAny_ = true;
}

asio::awaitable<void> Link::intake() {
  std::vector<std::uint8_t> scratch(kMaxPacket);
  for (;;) {
    auto read = from_->read(scratch);
    auto n = co_await std::move(read);
    if (!n) break;
    const auto packet = std::span(scratch).first(*n);
    ++counts_.packets;
    countData(packet);
    if (lose(packet)) continue;
    if (shape_.rate <= 0 && shape_.delay.count() == 0) {  // a plain wire
      auto write = to_->write(packet);
      if (co_await std::move(write)) break;
      continue;
    }
    auto now = Clock::now();
    auto leaves = now;
    if (shape_.rate > 0) {
      const std::size_t waiting = queuedBytes();
      if (waiting + packet.size() > shape_.queueBytes && waiting > 0) {
        ++counts_.queueDrops;
        continue;
      }
      counts_.peakQueueBytes = std::max(counts_.peakQueueBytes, waiting + packet.size());
      const auto serialise = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(packet.size()) * 8 / shape_.rate));
      busyUntil_ = std::max(busyUntil_, now) + serialise;
      leaves = busyUntil_;
    }
    std::vector<std::uint8_t> buf;
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    buf.assign(packet.begin(), packet.end());
    queue_.push_back({leaves + shape_.delay, std::move(buf)});
    if (queue_.size() == 1) wake_.cancel();
  }
  closed_ = true;
  wake_.cancel();
}

asio::awaitable<void> Link::delivery() {
  while (!closed_) {
    if (queue_.empty()) {
      wake_.expires_at(Clock::time_point::max());
    } else if (queue_.front().due > Clock::now()) {
      wake_.expires_at(queue_.front().due);
    } else {
      InFlight packet = std::move(queue_.front());
      queue_.pop_front();
      auto write = to_->write(packet.bytes);
      if (co_await std::move(write)) co_return;
      spare_.push_back(std::move(packet.bytes));
      continue;
    }
    auto wait = wake_.async_wait(base::use_nothrow);
    co_await std::move(wait);
  }
}

Path::Path(asio::io_context& io, std::shared_ptr<wg::Tun> a, std::shared_ptr<wg::Tun> b,
           LinkShape shape)
    : ab(io, a, b, shape), ba(io, b, a, [&] {
        shape.seed = shape.seed * 0x9e3779b97f4a7c15ull + 1;
        return shape;
      }()) {}

void Path::start() {
  ab.start();
  ba.start();
}

LinkedStacks::LinkedStacks(asio::io_context& io, LinkShape shape)
    : a(netstack::Stack::create(boost::asio::ip::make_address_v4("10.0.0.1")).value()),
      b(netstack::Stack::create(boost::asio::ip::make_address_v4("10.0.0.2")).value()),
      path(io, a.tun(), b.tun(), shape) {
  path.start();
}

void LinkedStacks::close(asio::io_context& io) {
  a.close();
  b.close();
  io.run_for(std::chrono::seconds(2));
}

}  // namespace netstacktest
