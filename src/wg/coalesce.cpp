#include "wg/coalesce.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "wg/checksum.h"
#include "wg/ipv4.h"

namespace wg {

using namespace ipv4;

namespace {

constexpr std::size_t kPortsSize = 4;

// Whether two IPv4 packets (IP headers of `aIp` and `bIp` bytes) have the
// same addresses and ports.
bool sameFlow(const std::uint8_t* a, std::size_t aIp, const std::uint8_t* b, std::size_t bIp) {
  return std::memcmp(a + kSource, b + kSource, 8) == 0 &&
         std::memcmp(a + aIp, b + bIp, kPortsSize) == 0;
}

}  // namespace

// A packet that may join a run: IPv4 without options or fragment bits, whole,
// TCP with ACK (and perhaps PSH) only or UDP, with a payload and a sound
// checksum.
struct Coalescer::Candidate {
  std::uint8_t protocol = 0;
  std::size_t headers = 0;
  std::size_t payload = 0;
  std::uint16_t payloadSum = 0;
  std::uint32_t seq = 0;
  std::uint16_t window = 0;
  std::uint8_t flags = 0;

  static std::optional<Candidate> of(std::span<const std::uint8_t> p, bool udp) {
    if (p.size() < kMinHeader || p[0] != 0x45 || load16(&p[kTotalLength]) != p.size() ||
        (load16(&p[kFragment]) & (kMoreFragments | kOffsetMask))) {
      return std::nullopt;
    }
    Candidate c;
    c.protocol = p[kProtocol];
    const std::uint8_t* t = p.data() + kMinHeader;
    const std::size_t transport = p.size() - kMinHeader;
    std::size_t header;
    if (c.protocol == kTcp) {
      if (transport < kTcpMinHeader) return std::nullopt;
      header = std::size_t(t[kTcpDataOffset] >> 4) * 4;
      c.flags = t[kTcpFlags];
      if (header < kTcpMinHeader || header > transport || !(c.flags & kAck) ||
          (c.flags & ~(kAck | kPsh))) {
        return std::nullopt;
      }
      c.seq = load32(t + kTcpSeq);
      c.window = load16(t + kTcpWindow);
    } else if (c.protocol == kUdp && udp) {
      header = kUdpHeader;
      if (transport < header || load16(t + kUdpLength) != transport) return std::nullopt;
    } else {
      return std::nullopt;
    }
    c.headers = kMinHeader + header;
    c.payload = transport - header;
    if (c.payload == 0) return std::nullopt;
    const checksum::Sum payloadSum = checksum::add(p.subspan(c.headers));
    const bool unchecked = c.protocol == kUdp && checksum::loadField(t + kUdpChecksum) == 0;
    if (!unchecked) {
      checksum::Sum sum = checksum::pseudoHeader(&p[kSource], &p[kDestination], c.protocol,
                                                 static_cast<std::uint16_t>(transport));
      sum = checksum::add(std::span(t, header), sum) + payloadSum;
      if (checksum::fold(sum) != 0xffff) return std::nullopt;
    }
    c.payloadSum = checksum::fold(payloadSum);
    return c;
  }
};

std::size_t Coalescer::Packet::size() const {
  std::size_t n = head.size();
  for (auto p : payloads) n += p.size();
  return n;
}

std::size_t Coalescer::Packet::flatten(std::span<std::uint8_t> out) const {
  std::size_t n = 0;
  auto put = [&](std::span<const std::uint8_t> piece) {
    std::memcpy(out.data() + n, piece.data(), piece.size());
    n += piece.size();
  };
  put(head);
  for (auto p : payloads) put(p);
  return n;
}

void Coalescer::run(std::span<const std::span<const std::uint8_t>> packets) {
  used_ = 0;
  slots_.clear();
  output_.clear();
  for (auto packet : packets) {
    auto c = Candidate::of(packet, options_.udp);
    if (!c) {
      closeFlow(packet);
      slots_.push_back({kSingle, packet});
      continue;
    }
    Run* open = nullptr;
    for (std::size_t i = 0; i < used_ && !open; ++i) {
      Run& r = runs_[i];
      if (r.open && r.protocol == c->protocol &&
          sameFlow(r.first.data(), kMinHeader, packet.data(), kMinHeader)) {
        open = &r;
      }
    }
    if (open && joins(*open, *c, packet)) {
      open->payloads.push_back(packet.subspan(c->headers));
      open->sums.push_back(c->payloadSum);
      open->bytes += c->payload;
      open->nextSeq += static_cast<std::uint32_t>(c->payload);
      open->window = c->window;
      open->push = (c->flags & kPsh) != 0;
      if (c->payload < open->segment || open->push) open->open = false;
      continue;
    }
    if (open) open->open = false;
    slots_.push_back({used_, {}});
    startRun(*c, packet);
  }
  for (const Slot& s : slots_) {
    output_.push_back(s.run == kSingle ? Packet{{}, s.single, {}} : finish(runs_[s.run]));
  }
}

Coalescer::Run& Coalescer::startRun(const Candidate& c, std::span<const std::uint8_t> packet) {
  if (used_ == runs_.size()) runs_.emplace_back();
  Run& r = runs_[used_++];
  r.protocol = c.protocol;
  r.first = packet;
  r.headers = c.headers;
  r.segment = c.payload;
  r.bytes = packet.size();
  r.nextSeq = c.seq + static_cast<std::uint32_t>(c.payload);
  r.window = c.window;
  r.push = (c.flags & kPsh) != 0;
  r.open = !r.push;
  r.payloads.assign(1, packet.subspan(c.headers));
  r.sums.assign(1, c.payloadSum);
  return r;
}

bool Coalescer::joins(const Run& r, const Candidate& c, std::span<const std::uint8_t> p) const {
  const std::uint8_t* f = r.first.data();
  if (p[kTos] != f[kTos] || p[kTtl] != f[kTtl] || load16(&p[kFragment]) != load16(f + kFragment) ||
      c.payload > r.segment || r.payloads.size() >= options_.maxSegments ||
      r.bytes + c.payload > options_.maxPacket) {
    return false;
  }
  if (r.protocol != kTcp) return true;
  const std::uint8_t* t = p.data() + kMinHeader;
  const std::uint8_t* ft = f + kMinHeader;
  return c.headers == r.headers && c.seq == r.nextSeq &&
         load32(t + kTcpAck) == load32(ft + kTcpAck) &&
         std::memcmp(t + kTcpMinHeader, ft + kTcpMinHeader,
                     r.headers - kMinHeader - kTcpMinHeader) == 0;
}

void Coalescer::closeFlow(std::span<const std::uint8_t> p) {
  if (p.size() < kMinHeader || p[0] >> 4 != 4 || (load16(&p[kFragment]) & kOffsetMask)) return;
  const std::size_t ip = std::size_t(p[0] & 0x0f) * 4;
  if (ip < kMinHeader || ip + kPortsSize > p.size()) return;
  for (std::size_t i = 0; i < used_; ++i) {
    Run& r = runs_[i];
    if (r.open && r.protocol == p[kProtocol] &&
        sameFlow(r.first.data(), kMinHeader, p.data(), ip)) {
      r.open = false;
    }
  }
}

Coalescer::Packet Coalescer::finish(Run& r) {
  if (r.payloads.size() == 1) return Packet{{}, r.first, {}};
  std::uint8_t* h = r.head.data();
  std::memcpy(h, r.first.data(), r.headers);
  store16(h + kTotalLength, static_cast<std::uint16_t>(r.bytes));
  checksum::setIpv4HeaderChecksum(h, kMinHeader);
  std::uint8_t* t = h + kMinHeader;
  const std::size_t transport = r.bytes - kMinHeader;
  const bool tcp = r.protocol == kTcp;
  const std::size_t field = tcp ? kTcpChecksum : kUdpChecksum;
  if (tcp) {
    store16(t + kTcpWindow, r.window);
    if (r.push) t[kTcpFlags] |= kPsh;
  } else {
    store16(t + kUdpLength, static_cast<std::uint16_t>(transport));
  }
  const checksum::Sum pseudo = checksum::pseudoHeader(h + kSource, h + kDestination, r.protocol,
                                                      static_cast<std::uint16_t>(transport));
  VnetHeader vnet;
  if (options_.checksum == Checksum::Partial) {
    checksum::storeField(t + field, checksum::fold(pseudo));
    vnet.flags = kVnetNeedsChecksum;
    vnet.gsoType = tcp ? kVnetGsoTcpV4 : kVnetGsoUdpL4;
    vnet.headerLength = static_cast<std::uint16_t>(r.headers);
    vnet.gsoSize = static_cast<std::uint16_t>(r.segment);
    vnet.checksumStart = static_cast<std::uint16_t>(kMinHeader);
    vnet.checksumOffset = static_cast<std::uint16_t>(field);
  } else {
    checksum::storeField(t + field, 0);
    checksum::Sum sum = checksum::add(std::span(t, r.headers - kMinHeader), pseudo);
    std::size_t offset = 0;  // from the first payload's start, which is even
    for (std::size_t i = 0; i < r.payloads.size(); ++i) {
      sum += offset % 2 ? checksum::swapped(r.sums[i]) : r.sums[i];
      offset += r.payloads[i].size();
    }
    auto value = static_cast<std::uint16_t>(~checksum::fold(sum));
    if (value == 0 && !tcp) value = 0xffff;
    checksum::storeField(t + field, value);
  }
  return Packet{vnet, std::span(h, r.headers), r.payloads};
}

CoalescerPool::Lease CoalescerPool::take() {
  std::unique_ptr<Coalescer> c;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      c = std::move(free_.back());
      free_.pop_back();
    }
  }
  return Lease(*this, c ? std::move(c) : std::make_unique<Coalescer>(options_));
}

CoalescerPool::Lease::~Lease() {
  std::lock_guard lock(pool_.mu_);
  pool_.free_.push_back(std::move(c_));
}

}  // namespace wg
