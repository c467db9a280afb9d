#include "lan/responder.h"

#include <string>

#include "lan/naming.h"

namespace lan {

namespace {

void setRcode(dns::Reply& r, dns::Rcode code) {
  r.flags =
      static_cast<std::uint16_t>((r.flags & ~dns::kRcodeMask) | static_cast<std::uint16_t>(code));
}

dns::Name nameOf(const std::string& domain) {
  dns::Name n;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', from);
    n.labels.push_back(domain.substr(from, dot - from));
    if (dot == std::string::npos) return n;
    from = dot + 1;
  }
}

// The zone's SOA: the zone as primary server, the root as mailbox, all numbers 0.
dns::ResourceRecord soaOf(const View& view) {
  dns::ResourceRecord soa;
  soa.owner = nameOf(view.zone());
  soa.type = dns::kTypeSOA;
  soa.primary = soa.owner;
  return soa;
}

bool inZone(const std::string& name, const std::string& zone) {
  return name == zone || (name.size() > zone.size() && name.ends_with(zone) &&
                          name[name.size() - zone.size() - 1] == '.');
}

}  // namespace

void respond(const dns::Question& q, const View* view, dns::Reply& reply) {
  if (!view) {
    setRcode(reply, dns::Rcode::ServFail);
    return;
  }
  std::string lookup = lowerASCII(dns::text(q.name.name));
  lookup.pop_back();  // the presentation form always ends with a dot
  if (q.cls != dns::kClassIN || q.type == dns::kTypeAXFR || q.type == dns::kTypeIXFR ||
      !inZone(lookup, view->zone())) {
    setRcode(reply, dns::Rcode::Refused);
    return;
  }
  reply.flags |= dns::kFlagAA;
  const Record* member = view->byName(lookup);
  if (member && q.type == dns::kTypeA) {
    dns::ResourceRecord a;
    a.owner = q.name.name;
    a.address = member->address->to_v4();
    reply.answers.push_back(std::move(a));
    return;
  }
  if (lookup == view->zone() && q.type == dns::kTypeSOA) {
    reply.answers.push_back(soaOf(*view));
    return;
  }
  reply.authority.push_back(soaOf(*view));
  if (!member && lookup != view->zone() && lookup != view->subnet()) {
    setRcode(reply, dns::Rcode::NXDomain);
  }
}

std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> msg, const View* view,
                                                std::size_t limit) {
  const auto header = dns::parseHeader(msg);
  if (!header || (header->flags & dns::kFlagQR)) return std::nullopt;
  dns::Reply reply;
  reply.id = header->id;
  reply.flags = static_cast<std::uint16_t>(
      dns::kFlagQR | (header->flags & (dns::kOpcodeMask << dns::kOpcodeShift)) |
      (header->flags & dns::kFlagRD));
  if (header->opcode() != 0) {
    setRcode(reply, dns::Rcode::NotImp);
  } else if (auto q = dns::parseQuestion(msg, *header); !q) {
    setRcode(reply, dns::Rcode::FormErr);
  } else {
    reply.question = std::move(q);
    respond(*reply.question, view, reply);
  }
  auto out = dns::encode(reply);
  if (out.size() > limit) {
    reply.flags |= dns::kFlagTC;
    reply.answers.clear();
    reply.authority.clear();
    out = dns::encode(reply);
  }
  return out;
}

}  // namespace lan
