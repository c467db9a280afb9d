#include "engine/port_mapping.h"

#include <algorithm>

namespace engine {

namespace ip = boost::asio::ip;

namespace {

std::string text(const Addr& a) { return a.address().to_string() + ":" + std::to_string(a.port()); }

std::chrono::seconds secondsOf(std::uint32_t n) { return std::chrono::seconds(n); }

}  // namespace

PortMapping::PortMapping(Addr server, ip::address_v4 client, std::uint16_t internalPort,
                         PcpNonce nonce, Mono now, TraceFn trace)
    : server_(std::move(server)),
      client_(client),
      internal_(internalPort),
      nonce_(nonce),
      trace_(std::move(trace)) {
  startRound(now, Via::None);
}

std::string PortMapping::name() const { return text(server_); }

std::uint16_t PortMapping::suggestedPort() const {
  return via_ != Via::None ? external_.port() : internal_;
}

PcpMapRequest PortMapping::pcpRequest(std::uint32_t lifetime) const {
  PcpMapRequest r;
  r.client = client_;
  r.nonce = nonce_;
  r.internalPort = internal_;
  r.suggestedPort = suggestedPort();
  if (via_ != Via::None) r.suggestedAddress = external_.address().to_v4();
  r.lifetime = lifetime;
  return r;
}

void PortMapping::startRound(Mono now, Via only) {
  pcp_ = {};
  natPmp_ = {};
  natPmpAddress_.reset();
  natPmpPort_.reset();
  retryAt_ = {};
  retryAfter_ = kRetryAfter;
  natPmpFrom_ = {};
  if (only != Via::NatPmp) {
    pcp_.active = true;
    pcp_.next = now;
  }
  if (only == Via::NatPmp) {
    natPmp_.active = true;
    natPmp_.next = now;
  }
  // Asking afresh, NAT-PMP joins when PCP stays silent; a renewal asks
  // only the protocol of the mapping.
  if (only == Via::None) natPmpFrom_ = now + kNatPmpAfter;
}

void PortMapping::fail(Asking& a, Mono now, std::optional<std::uint32_t> lasts) {
  a.active = false;
  a.failed = true;
  if (lasts) {
    retryAfter_ = std::clamp<std::chrono::seconds>(secondsOf(*lasts), kRetryAfter, kLongestRetry);
  }
  // NAT-PMP at once when PCP has failed in a round that asks afresh.
  if (&a == &pcp_ && via_ == Via::None && natPmpFrom_ != Mono{}) natPmpFrom_ = now;
}

bool PortMapping::take(Via via, Addr external, std::uint32_t lifetime, Mono now) {
  if (via_ != Via::None && via_ != via) return false;  // the other protocol made it first
  if (external.address().is_unspecified()) return false;
  via_ = via;
  external_ = std::move(external);
  endsAt_ = now + secondsOf(lifetime);
  renewAt_ = now + std::max<std::chrono::seconds>(secondsOf(lifetime / 2), kShortestRenewal);
  pcp_.active = natPmp_.active = false;
  natPmpFrom_ = {};
  retryAt_ = {};
  return true;
}

std::vector<std::vector<std::uint8_t>> PortMapping::due(Mono now) {
  std::vector<std::vector<std::uint8_t>> out;
  if (retryAt_ != Mono{}) {
    if (now < retryAt_) return out;
    trace_("asking " + name() + " again");
    startRound(now, Via::None);
  }
  if (via_ != Via::None && now >= endsAt_) {
    trace_("the mapping " + text(external_) + " has ended");
    via_ = Via::None;
    startRound(now, Via::None);
  }
  if (via_ != Via::None && now >= renewAt_ && !pcp_.active && !natPmp_.active) {
    trace_("renewing " + text(external_));
    startRound(now, via_);
    renewAt_ = endsAt_;  // one renewal round; then the mapping ends or is renewed
  }
  if (pcp_.active && pcp_.next <= now) {
    if (pcp_.sent == kPcpTries) {
      trace_("PCP: no answer from " + name());
      fail(pcp_, now);
    } else {
      trace_("PCP to " + name() + ": map UDP port " + std::to_string(internal_) + " for " +
             std::to_string(kLifetime) + " s");
      out.push_back(encodePcpMap(pcpRequest(kLifetime)));
      pcp_.next = now + kPcpFirstWait * (1 << pcp_.sent);
      ++pcp_.sent;
    }
  }
  if (natPmpFrom_ != Mono{} && now >= natPmpFrom_ && !natPmp_.active && !natPmp_.failed) {
    if (!pcp_.failed) trace_("no PCP answer yet: asking NAT-PMP too");
    natPmp_.active = true;
    natPmp_.next = now;
    natPmpFrom_ = {};
  }
  if (natPmp_.active && natPmp_.next <= now) {
    if (natPmp_.sent == kNatPmpTries) {
      trace_("NAT-PMP: no answer from " + name());
      fail(natPmp_, now);
    } else {
      trace_("NAT-PMP to " + name() + ": public address, map UDP port " +
             std::to_string(internal_) + " for " + std::to_string(kLifetime) + " s");
      out.push_back(encodeNatPmpAddress());
      out.push_back(encodeNatPmpMap(internal_, suggestedPort(), kLifetime));
      natPmp_.next = now + kNatPmpFirstWait * (1 << natPmp_.sent);
      ++natPmp_.sent;
    }
  }
  endRound(now);
  return out;
}

void PortMapping::endRound(Mono now) {
  const bool asking = pcp_.active || natPmp_.active || natPmpFrom_ != Mono{};
  if (asking || retryAt_ != Mono{} || via_ != Via::None) return;
  retryAt_ = now + retryAfter_;
  trace_("no mapping at " + name() + ": asking again in " + std::to_string(retryAfter_.count()) +
         " s");
}

bool PortMapping::answer(ByteView d, const Addr& from, Mono now) {
  if (from != server_) return false;
  const auto before = mapped(now);
  if (pcp_.sent > 0) {
    bool natPmpOnly = false;
    if (auto a = parsePcpMap(d, pcpRequest(0), &natPmpOnly)) {
      if (a->mapped() && take(Via::Pcp, a->external, a->lifetime, now)) {
        trace_("PCP from " + name() + ": " + pcpResultText(a->result) + ": " + text(a->external) +
               " for " + std::to_string(a->lifetime) + " s");
      } else if (!a->mapped() && pcp_.active) {
        trace_("PCP from " + name() + ": " + pcpResultText(a->result) +
               (a->result == kPcpResultSuccess
                    ? " with a lifetime of 0: no mapping"
                    : ", lasting " + std::to_string(a->lifetime) + " s"));
        fail(pcp_, now,
             a->result == kPcpResultSuccess ? std::nullopt
                                            : std::optional<std::uint32_t>(a->lifetime));
      }
    } else if (natPmpOnly && pcp_.active) {
      trace_(name() + " answers PCP in NAT-PMP: asking NAT-PMP");
      fail(pcp_, now);
    }
  }
  if (natPmp_.sent > 0 && natPmp_.active) {
    if (auto a = parseNatPmpAddress(d)) {
      if (a->result == 0) {
        natPmpAddress_ = a->external.address().to_v4();
        trace_("NAT-PMP from " + name() + ": public address " + natPmpAddress_->to_string());
      } else {
        trace_("NAT-PMP from " + name() + ": public address: " + natPmpResultText(a->result));
        fail(natPmp_, now);
      }
    } else if (auto m = parseNatPmpMap(d, internal_)) {
      if (m->mapped()) {
        natPmpPort_.emplace(m->external.port(), m->lifetime);
        trace_("NAT-PMP from " + name() + ": UDP port " + std::to_string(internal_) +
               " mapped to " + std::to_string(m->external.port()) + " for " +
               std::to_string(m->lifetime) + " s");
      } else {
        trace_("NAT-PMP from " + name() + ": map: " + natPmpResultText(m->result) +
               (m->result == 0 ? " with a lifetime of 0: no mapping" : ""));
        fail(natPmp_, now);
      }
    }
    if (natPmp_.active && natPmpAddress_ && natPmpPort_) {
      take(Via::NatPmp, Addr(*natPmpAddress_, natPmpPort_->first), natPmpPort_->second, now);
    }
  }
  endRound(now);
  return mapped(now) != before;
}

void PortMapping::unreachable(Mono now) {
  if (!pcp_.active && !natPmp_.active && natPmpFrom_ == Mono{}) return;
  trace_("nothing answers at " + name() + " (port unreachable)");
  fail(pcp_, now);
  fail(natPmp_, now);
  natPmpFrom_ = {};
  endRound(now);
}

std::optional<Addr> PortMapping::mapped(Mono now) const {
  if (via_ == Via::None || now >= endsAt_) return std::nullopt;
  return external_;
}

Mono PortMapping::next() const {
  Mono next = Mono::max();
  auto consider = [&](bool on, Mono at) {
    if (on) next = std::min(next, at);
  };
  consider(retryAt_ != Mono{}, retryAt_);
  consider(pcp_.active, pcp_.next);
  consider(natPmp_.active, natPmp_.next);
  consider(natPmpFrom_ != Mono{}, natPmpFrom_);
  consider(via_ != Via::None, std::min(renewAt_, endsAt_));
  return next;
}

std::optional<std::vector<std::uint8_t>> PortMapping::deletion() const {
  switch (via_) {
    case Via::Pcp:
      return encodePcpMap(pcpRequest(0));
    case Via::NatPmp:
      return encodeNatPmpMap(internal_, 0, 0);
    case Via::None:
      break;
  }
  return std::nullopt;
}

}  // namespace engine
