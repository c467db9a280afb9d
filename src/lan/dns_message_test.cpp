// The name reader and the encoder's compression, below the responder's rules.
#include "lan/dns_message.h"

#include <gtest/gtest.h>

#include "lan/testing/dns.h"

namespace lan::dns {
namespace {

using dnstest::Bytes;
using dnstest::cat;
using dnstest::wireName;

TEST(DnsName, FollowsBackwardPointersAndReportsWhereSuffixesStart) {
  // 12: a.b.   17: c + pointer to 14 ("b.")   21: pointer to 17 ("c.b.")
  const Bytes msg = cat(cat(Bytes(12, 0), wireName("a.b")), {0x01, 'c', 0xC0, 14, 0xC0, 17});
  struct Case {
    std::size_t at;
    std::string text;
    std::size_t end;
    std::vector<std::pair<std::uint16_t, std::size_t>> places;
  };
  const Case cases[] = {
      {12, "a.b.", 17, {{12, 0}, {14, 1}}},
      {14, "b.", 17, {{14, 0}}},
      {17, "c.b.", 21, {{17, 0}, {14, 1}}},
      {21, "c.b.", 23, {{17, 0}, {14, 1}}},
      {16, ".", 17, {}},
  };
  for (const auto& c : cases) {
    auto n = parseName(msg, c.at);
    ASSERT_TRUE(n) << c.at;
    EXPECT_EQ(text(n->name), c.text) << c.at;
    EXPECT_EQ(n->end, c.end) << c.at;
    EXPECT_EQ(n->places, c.places) << c.at;
  }
  // A pointer back into the run that led to it would loop: 21 -> 17 -> 21.
  Bytes loop = msg;
  loop[20] = 21;
  EXPECT_FALSE(parseName(loop, 21));
  EXPECT_FALSE(parseName(msg, msg.size()));
}

TEST(DnsName, PresentationFormKeepsBytesAndCase) {
  EXPECT_EQ(text(Name{}), ".");
  EXPECT_EQ(text(Name{{"LapTop", "a.b"}}), "LapTop.a.b.");
}

TEST(DnsEncode, LaterNamesPointAtEarlierOnesOnlyOnExactBytes) {
  Reply r;
  r.id = 0x0102;
  r.flags = kFlagQR | kFlagAA;
  ResourceRecord a;
  a.owner = Name{{"x", "Mesh", "example"}};
  a.address = boost::asio::ip::make_address_v4("10.1.2.3");
  ResourceRecord soa;
  soa.type = kTypeSOA;
  soa.owner = Name{{"mesh", "example"}};
  soa.primary = Name{{"ns", "mesh", "example"}};
  soa.soaNumbers = {1, 2, 3, 4, 5};
  r.answers.push_back(a);
  r.authority.push_back(soa);
  const Bytes out = encode(r);
  const Bytes want = cat(
      cat(dnstest::header(0x0102, 0x8400, 0, 1, 1),
          // 12: x.Mesh.example.  A IN ttl 0, 4 bytes
          cat(wireName("x.Mesh.example"), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 10, 1, 2, 3})),
      // 42: "mesh" written out (case differs), then "example" at 19
      cat({4, 'm', 'e', 's', 'h', 0xC0, 19, 0, 6, 0, 1, 0, 0, 0, 0, 0, 26},
          // rdata: ns + pointer to 42, the root, the numbers
          {2, 'n', 's', 0xC0, 42, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}));
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace lan::dns
