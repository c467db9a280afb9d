// answer and respond, checked on the reply's bytes.
#include "lan/responder.h"

#include <gtest/gtest.h>

#include "lan/testing/dns.h"

namespace lan {
namespace {

using namespace dnstest;
namespace ip = boost::asio::ip;

constexpr std::uint16_t kA = 1, kNS = 2, kSOA = 6, kPTR = 12, kAAAA = 28, kIXFR = 251, kAXFR = 252,
                        kANY = 255;
constexpr std::uint16_t kIN = 1, kCH = 3;

std::shared_ptr<const View> testView() {
  auto v = View::create("mesh.example", "family",
                        {{"laptop", "K1", ip::make_address("10.0.0.5")},
                         {"phone", "K2", ip::make_address("10.0.0.6")}},
                        {"node", "K0", ip::make_address("10.0.0.1")});
  EXPECT_TRUE(v.ok()) << v.error().text();
  return *v;
}

Reply mustAnswer(const Bytes& q, const View* view, std::size_t limit = 512) {
  auto out = answer(q, view, limit);
  if (!out) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  EXPECT_LE(out->size(), limit);
  auto r = readReply(*out);
  return r ? *r : Reply{};
}

std::string ipOf(const RR& rr) {
  if (rr.rdata.size() != 4) return "rdata of " + std::to_string(rr.rdata.size()) + " bytes";
  return ip::address_v4({rr.rdata[0], rr.rdata[1], rr.rdata[2], rr.rdata[3]}).to_string();
}

void expectZoneSOA(const RR& rr) {
  EXPECT_EQ(rr.owner, "mesh.example.");
  EXPECT_EQ(rr.type, kSOA);
  EXPECT_EQ(rr.cls, kIN);
  EXPECT_EQ(rr.ttl, 0u);
  EXPECT_EQ(rr.primary, "mesh.example.");
  EXPECT_EQ(rr.mailbox, ".");
  EXPECT_EQ(rr.numbers, (std::array<std::uint32_t, 5>{}));
}

TEST(Respond, QuestionsAgainstTheZone) {
  const auto view = testView();
  struct Case {
    std::string name;
    std::uint16_t type, cls;
    int rcode;
    bool aa;
    const char* address;  // the one A answer, or null for none
    bool soaAnswer;
    bool soaAuthority;
  };
  const Case cases[] = {
      {"LAPTOP.Family.mesh.example.", kA, kIN, 0, true, "10.0.0.5", false, false},
      {"node.family.mesh.example", kA, kIN, 0, true, "10.0.0.1", false, false},
      {"phone.family.mesh.example", kA, kIN, 0, true, "10.0.0.6", false, false},
      {"laptop.family.mesh.example", kAAAA, kIN, 0, true, nullptr, false, true},
      {"laptop.family.mesh.example", kPTR, kIN, 0, true, nullptr, false, true},
      {"unknown.family.mesh.example", kA, kIN, 3, true, nullptr, false, true},
      {"unknown.family.mesh.example", kNS, kIN, 3, true, nullptr, false, true},
      {"sub.laptop.family.mesh.example", kA, kIN, 3, true, nullptr, false, true},
      {"other.mesh.example", kA, kIN, 3, true, nullptr, false, true},
      {"family.mesh.example", kA, kIN, 0, true, nullptr, false, true},
      {"mesh.example", kA, kIN, 0, true, nullptr, false, true},
      {"mesh.example", kNS, kIN, 0, true, nullptr, false, true},
      {"mesh.example", kSOA, kIN, 0, true, nullptr, true, false},
      {"MESH.Example.", kSOA, kIN, 0, true, nullptr, true, false},
      {"family.mesh.example", kSOA, kIN, 0, true, nullptr, false, true},
      {"laptop.family.mesh.example", kSOA, kIN, 0, true, nullptr, false, true},
      {"other.example", kA, kIN, 5, false, nullptr, false, false},
      {"xmesh.example", kA, kIN, 5, false, nullptr, false, false},
      {"example", kA, kIN, 5, false, nullptr, false, false},
      {".", kA, kIN, 5, false, nullptr, false, false},
      {"5.0.0.10.in-addr.arpa", kPTR, kIN, 5, false, nullptr, false, false},
      {"laptop.family.mesh.example", kA, kCH, 5, false, nullptr, false, false},
      {"laptop.family.mesh.example", kA, kANY, 5, false, nullptr, false, false},
      {"mesh.example", kAXFR, kIN, 5, false, nullptr, false, false},
      {"mesh.example", kIXFR, kIN, 5, false, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type) + " class " + std::to_string(c.cls));
    const Bytes q = query(c.name, c.type, c.cls);
    const Reply r = mustAnswer(q, view.get());
    EXPECT_EQ(r.id, 0xBEEF);
    EXPECT_TRUE(r.qr());
    EXPECT_EQ(r.opcode(), 0);
    EXPECT_TRUE(r.rd());
    EXPECT_FALSE(r.ra());
    EXPECT_FALSE(r.tc());
    EXPECT_EQ(r.rcode(), c.rcode);
    EXPECT_EQ(r.aa(), c.aa);
    EXPECT_EQ(r.qd, 1);
    EXPECT_EQ(r.question, Bytes(q.begin() + 12, q.end()));
    EXPECT_EQ(r.ar, 0);
    ASSERT_EQ(r.answers.size(), (c.address || c.soaAnswer) ? 1u : 0u);
    ASSERT_EQ(r.authority.size(), c.soaAuthority ? 1u : 0u);
    if (c.address) {
      const RR& a = r.answers[0];
      const std::string asked = c.name.back() == '.' ? c.name : c.name + ".";
      EXPECT_EQ(a.owner, asked);
      EXPECT_EQ(a.type, kA);
      EXPECT_EQ(a.cls, kIN);
      EXPECT_EQ(a.ttl, 0u);
      EXPECT_EQ(ipOf(a), c.address);
    }
    if (c.soaAnswer) expectZoneSOA(r.answers[0]);
    if (c.soaAuthority) expectZoneSOA(r.authority[0]);
  }
}

TEST(Respond, NoViewIsServerFailure) {
  const Bytes q = query("laptop.family.mesh.example", kA);
  const Reply r = mustAnswer(q, nullptr);
  EXPECT_EQ(r.rcode(), 2);
  EXPECT_FALSE(r.aa());
  EXPECT_EQ(r.qd, 1);
  EXPECT_EQ(r.question, Bytes(q.begin() + 12, q.end()));
  EXPECT_EQ(r.an + r.ns + r.ar, 0);
}

// Names are written once and pointed at afterwards, byte for byte as first written.
TEST(Answer, CompressesOwnerNamesAgainstEarlierCopies) {
  const auto view = testView();
  struct Case {
    std::string name;
    std::uint16_t type;
    bool inAnswer;
    std::vector<std::uint8_t> ownerBytes;  // the record's owner as written
    std::size_t soaPrimaryPointsAt;        // 0: no SOA
  };
  const Case cases[] = {
      // The A record's owner is the question's name: a pointer to offset 12.
      {"LAPTOP.Family.mesh.example", kA, true, {0xC0, 12}, 0},
      // "mesh.example" starts after "unknown" and "family": 12 + 8 + 7 = 27.
      {"unknown.family.mesh.example", kA, false, {0xC0, 27}, 27},
      {"mesh.example", kSOA, true, {0xC0, 12}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = answer(query(c.name, c.type), view.get(), 512);
    ASSERT_TRUE(out);
    const auto r = readReply(*out);
    ASSERT_TRUE(r);
    const auto& rrs = c.inAnswer ? r->answers : r->authority;
    ASSERT_EQ(rrs.size(), 1u);
    const RR& rr = rrs[0];
    EXPECT_EQ(Bytes(out->begin() + rr.ownerAt, out->begin() + rr.ownerAt + 2), c.ownerBytes);
    if (c.soaPrimaryPointsAt) {
      // rdata: the primary as a pointer, the root mailbox, five numbers.
      ASSERT_EQ(rr.rdata.size(), 2u + 1u + 20u);
      EXPECT_EQ(rr.rdata[0], 0xC0);
      EXPECT_EQ(rr.rdata[1], c.soaPrimaryPointsAt);
      EXPECT_EQ(rr.rdata[2], 0);
    }
  }

  // Compression matches bytes exactly: an upper-case question leaves the
  // SOA's owner written out in the zone's own letters.
  auto out = answer(query("UNKNOWN.FAMILY.MESH.EXAMPLE", kA), view.get(), 512);
  ASSERT_TRUE(out);
  const auto r = readReply(*out);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->authority.size(), 1u);
  expectZoneSOA(r->authority[0]);
  const std::size_t at = r->authority[0].ownerAt;
  EXPECT_EQ(Bytes(out->begin() + at, out->begin() + at + 5), (Bytes{4, 'm', 'e', 's', 'h'}));
}

TEST(Answer, HeaderRules) {
  const auto view = testView();
  const Bytes name = wireName("laptop.family.mesh.example");
  const Bytes q = question(name, kA);
  struct Case {
    const char* what;
    Bytes msg;
    bool replies;
    int rcode;
    int opcode;
    bool rd;
    bool withQuestion;
  };
  const Case cases[] = {
      {"response flag set", cat(header(1, 0x8100, 1), q), false, 0, 0, false, false},
      {"shorter than a header", Bytes(11, 0), false, 0, 0, false, false},
      {"empty", Bytes{}, false, 0, 0, false, false},
      {"header only, no question", header(1, 0x0100, 0), true, 1, 0, true, false},
      {"opcode 2 (status)", cat(header(1, 0x1100, 1), q), true, 4, 2, true, false},
      {"opcode 15, broken question", cat(header(1, 0x7800, 1), Bytes{0xC0}), true, 4, 15, false,
       false},
      {"two questions", cat(header(1, 0x0100, 2), cat(q, q)), true, 1, 0, true, false},
      {"two counted, one present", cat(header(1, 0x0100, 2), q), true, 1, 0, true, false},
      {"recursion not desired", cat(header(1, 0x0000, 1), q), true, 0, 0, false, true},
      // AA, TC, RA, Z, AD, CD and a response code in the query are not copied.
      {"other query flags dropped", cat(header(1, 0x07FF, 1), q), true, 0, 0, true, true},
      {"other counts lie", cat(header(1, 0x0100, 1, 9, 9, 9), q), true, 0, 0, true, true},
      {"trailing bytes ignored", cat(cat(header(1, 0x0100, 1, 0, 0, 1), q), Bytes(11, 0xFF)), true,
       0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = answer(c.msg, view.get(), 512);
    ASSERT_EQ(out.has_value(), c.replies);
    if (!out) continue;
    const auto r = readReply(*out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 1);
    EXPECT_TRUE(r->qr());
    EXPECT_EQ(r->opcode(), c.opcode);
    EXPECT_EQ(r->rd(), c.rd);
    EXPECT_FALSE(r->tc());
    EXPECT_FALSE(r->ra());
    EXPECT_EQ(r->flags & 0x0070, 0) << "Z, AD and CD stay clear";
    EXPECT_EQ(r->rcode(), c.rcode);
    EXPECT_EQ(r->qd, c.withQuestion ? 1 : 0);
    EXPECT_EQ(r->ar, 0);
    if (!c.withQuestion) {
      EXPECT_FALSE(r->aa());
      EXPECT_EQ(r->an + r->ns, 0);
    } else {
      EXPECT_EQ(r->question, q);
      EXPECT_EQ(r->an, 1);
    }
  }
}

Bytes labels(int n, int size) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    b.push_back(static_cast<std::uint8_t>(size));
    b.insert(b.end(), size, 'x');
  }
  return b;
}

// Names the parser must refuse without reading past them: answered with a
// format error and no question.
TEST(Answer, MalformedNamesGetFormatError) {
  const auto view = testView();
  struct Case {
    const char* what;
    Bytes name;  // placed right after the header, followed by type and class
    int rcode;
  };
  const Case cases[] = {
      {"pointer to itself", {0xC0, 12}, 1},
      {"pointer into the header", {0xC0, 4}, 1},
      {"pointer forward", {0xC0, 14, 0x01, 'a', 0x00}, 1},
      {"pointer beyond the message", {0xC0, 0xFF}, 1},
      {"pointer at the largest offset", {0xFF, 0xFF}, 1},
      {"pointer back into the same run", {0x02, 0x00, 0x00, 0xC0, 13}, 1},
      {"label type 01", {0x40, 'a', 0x00}, 1},
      {"label type 10", {0x80, 'a', 0x00}, 1},
      {"label cut short", {0x05, 'a', 'b'}, 1},
      {"no root byte", {0x01, 'a'}, 1},
      {"lone pointer byte", {0xC0}, 1},
      {"256 bytes", cat(labels(3, 63), cat(labels(1, 62), {0})), 1},
      {"255 bytes", cat(labels(3, 63), cat(labels(1, 61), {0})), 5},
      {"a 63-byte label", cat(labels(1, 63), {0}), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes msg = cat(header(7, 0x0100, 1), question(c.name, kA));
    const Reply r = mustAnswer(msg, view.get());
    EXPECT_EQ(r.rcode(), c.rcode);
    EXPECT_EQ(r.qd, c.rcode == 1 ? 0 : 1);
  }
  // The type and class themselves cut short.
  for (std::size_t keep = 0; keep < 4; ++keep) {
    Bytes msg = query("laptop.family.mesh.example", kA);
    msg.resize(msg.size() - 4 + keep);
    EXPECT_EQ(mustAnswer(msg, view.get()).rcode(), 1) << keep;
  }
}

TEST(Answer, TruncatesToTheLimit) {
  const auto view = testView();
  for (const auto& [name, type] :
       {std::pair{"laptop.family.mesh.example", kA}, std::pair{"unknown.family.mesh.example", kA},
        std::pair{"mesh.example", kSOA}}) {
    SCOPED_TRACE(name);
    const Bytes q = query(name, type);
    auto whole = answer(q, view.get(), 65535);
    ASSERT_TRUE(whole);
    const Reply full = *readReply(*whole);
    EXPECT_FALSE(full.tc());
    EXPECT_EQ(answer(q, view.get(), whole->size()), whole) << "a reply of exactly the limit";

    auto cut = answer(q, view.get(), whole->size() - 1);
    ASSERT_TRUE(cut);
    const Reply r = *readReply(*cut);
    EXPECT_TRUE(r.tc());
    EXPECT_EQ(r.rcode(), full.rcode());
    EXPECT_EQ(r.aa(), full.aa());
    EXPECT_EQ(r.qd, 1);
    EXPECT_EQ(r.question, Bytes(q.begin() + 12, q.end()));
    EXPECT_EQ(r.an + r.ns + r.ar, 0);
  }
}

// The longest question (a 255-byte name in the zone whose letters differ from
// the zone's, so nothing compresses against it) still fits in 512 bytes.
TEST(Answer, LongestReplyFitsUDP) {
  const auto view = testView();
  Bytes name = labels(3, 63);
  const Bytes tail = cat(labels(1, 48), wireName("MESH.EXAMPLE"));
  name = cat(name, tail);
  ASSERT_EQ(name.size(), 255u);
  const Reply r = mustAnswer(cat(header(1, 0x0100, 1), question(name, kA)), view.get());
  EXPECT_EQ(r.rcode(), 3);
  EXPECT_FALSE(r.tc());
  ASSERT_EQ(r.authority.size(), 1u);
  expectZoneSOA(r.authority[0]);
}

}  // namespace
}  // namespace lan
