// Answers arbitrary bytes as a DNS query, under the UDP, TCP and a tiny size
// limit, and checks what callers and resolvers rely on: a reply is a response
// to the same ID, carries the query's question byte for byte or none, decodes
// whole with the strict name reader, and is cut to the limit when it can be.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lan/responder.h"

namespace {

namespace dns = lan::dns;

void check(bool ok) {
  if (!ok) std::abort();
}

const lan::View& testView() {
  static const auto view = [] {
    namespace ip = boost::asio::ip;
    auto v = lan::View::create("mesh.example", "family",
                               {{"laptop", "K1", ip::make_address("10.0.0.5")},
                                {"phone", "K2", ip::make_address("10.0.0.6")}},
                               {"node", "K0", ip::make_address("10.0.0.1")});
    check(v.ok());
    return *v;
  }();
  return *view;
}

std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  check(at + 2 <= m.size());
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// Walks the reply's records; every name must decode.
void checkRecords(std::span<const std::uint8_t> reply, std::size_t at, int count) {
  for (int i = 0; i < count; ++i) {
    auto owner = dns::parseName(reply, at);
    check(owner.has_value());
    at = owner->end;
    const std::uint16_t type = get16(reply, at);
    check(get16(reply, at + 2) == dns::kClassIN);
    check(get16(reply, at + 4) == 0 && get16(reply, at + 6) == 0);  // TTL 0
    const std::size_t end = at + 10 + get16(reply, at + 8);
    at += 10;
    if (type == dns::kTypeSOA) {
      auto primary = dns::parseName(reply, at);
      check(primary.has_value());
      auto mailbox = dns::parseName(reply, primary->end);
      check(mailbox.has_value() && mailbox->name.labels.empty());
      check(mailbox->end + 20 == end);
    } else {
      check(type == dns::kTypeA && end == at + 4);
    }
    at = end;
  }
  check(at == reply.size());
}

void checkReply(std::span<const std::uint8_t> query, std::size_t limit) {
  const auto out = lan::answer(query, &testView(), limit);
  const auto qh = dns::parseHeader(query);
  if (!qh || (qh->flags & dns::kFlagQR)) {
    check(!out.has_value());
    return;
  }
  check(out.has_value());
  const std::span<const std::uint8_t> reply(*out);
  const auto rh = dns::parseHeader(reply);
  check(rh && rh->id == qh->id && (rh->flags & dns::kFlagQR) && rh->arcount == 0);
  check(rh->opcode() == qh->opcode());
  const auto q = qh->opcode() == 0 ? dns::parseQuestion(query, *qh) : std::nullopt;
  std::size_t at = dns::kHeaderSize;
  if (q) {
    check(rh->qdcount == 1);
    check(reply.size() >= at + q->wire.size());
    check(std::equal(q->wire.begin(), q->wire.end(), reply.begin() + at));
    at += q->wire.size();
  } else {
    check(rh->qdcount == 0);
  }
  if (reply.size() > limit) check((rh->flags & dns::kFlagTC) && rh->ancount + rh->nscount == 0);
  checkRecords(reply, at, rh->ancount + rh->nscount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> query(data, size);
  for (std::size_t limit : {dns::kUDPLimit, dns::kTCPLimit, std::size_t{40}})
    checkReply(query, limit);
  return 0;
}
