/*
 * Checks the canonical CBOR bytes, the hash and the JSON form of statements against literal
 * expectations. Single values are compared by head and total size, small statements as spaced hex.
 * That field order has no effect is shown by building one statement in two orders, and the sorting
 * rule by walking an encoded map by hand.
 */
#include "control/statement.h"

#include <gtest/gtest.h>

namespace control {
namespace {

std::string hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    if (!s.empty()) s += ' ';
    s += {kHex[c >> 4], kHex[c & 15]};
  }
  return s;
}

// Only the head of an encoding, for values whose body is long.
std::string headOf(const Bytes& b, std::size_t n) { return hex(Bytes(b.begin(), b.begin() + n)); }

TEST(Statement, EncodesValuesWithShortestHeads) {
  // The cases sit on both sides of each change of head width: 23 still fits in the first byte
  // (17), 24 takes one more (18 18), 256 two more, 65536 four and 4294967296 eight. Text and byte
  // lengths follow the same steps from 60 and 40.
  const struct {
    Value value;
    std::size_t headBytes;
    std::string head;
  } cases[] = {
      {std::uint64_t{0}, 1, "00"},
      {std::uint64_t{23}, 1, "17"},
      {std::uint64_t{24}, 2, "18 18"},
      {std::uint64_t{255}, 2, "18 ff"},
      {std::uint64_t{256}, 3, "19 01 00"},
      {std::uint64_t{65535}, 3, "19 ff ff"},
      {std::uint64_t{65536}, 5, "1a 00 01 00 00"},
      {std::uint64_t{4294967295}, 5, "1a ff ff ff ff"},
      {std::uint64_t{4294967296}, 9, "1b 00 00 00 01 00 00 00 00"},
      {std::uint64_t{18446744073709551615u}, 9, "1b ff ff ff ff ff ff ff ff"},
      {std::string(""), 1, "60"},
      {std::string(23, 'a'), 1, "77"},
      {std::string(24, 'a'), 2, "78 18"},
      {std::string(256, 'a'), 3, "79 01 00"},
      {Bytes{}, 1, "40"},
      {Bytes(23, 1), 1, "57"},
      {Bytes(24, 1), 2, "58 18"},
      {Bytes(300, 1), 3, "59 01 2c"},
      {Bytes(65536, 1), 5, "5a 00 01 00 00"},
  };
  for (const auto& c : cases) {
    const Bytes enc = encode(c.value);
    EXPECT_EQ(headOf(enc, c.headBytes), c.head);
    const std::size_t body = std::visit(
        [](const auto& v) -> std::size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::uint64_t>) {
            return 0;
          } else {
            return v.size();
          }
        },
        c.value);
    // An integer has no body, since its value is in the head. The total size catches missing or
    // trailing bytes that the head comparison cannot see.
    EXPECT_EQ(enc.size(), c.headBytes + body) << c.head;
  }
}

TEST(Statement, TextLengthIsInBytes) {
  // Three characters, six bytes of UTF-8.
  EXPECT_EQ(hex(encode(std::string("äöü"))), "66 c3 a4 c3 b6 c3 bc");
}

TEST(Statement, CanonicalExample) {
  Statement s;
  s.text("v", "abc").uint("n", 500).bytes("b", {1, 2});
  EXPECT_EQ(hex(s.cbor()), "a3 61 62 42 01 02 61 6e 19 01 f4 61 76 63 61 62 63");
  EXPECT_EQ(s.json(), R"({"b":"AQI","n":500,"v":"abc"})");

  Statement reordered;
  reordered.bytes("b", {1, 2}).uint("n", 500).text("v", "abc");
  EXPECT_EQ(reordered.cbor(), s.cbor());
  EXPECT_EQ(reordered.hash(), s.hash());
}

TEST(Statement, EmptyStatement) {
  Statement s;
  EXPECT_EQ(hex(s.cbor()), "a0");
  EXPECT_EQ(s.json(), "{}");
  const Hash h = s.hash();
  const Digest d = sha256(Bytes{0xa0});
  EXPECT_EQ(h[0], 0x12);
  EXPECT_EQ(h[1], 0x20);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), h.begin() + 2));
  // SHA-256 of the single byte a0, from an independent computation.
  EXPECT_EQ(base::encodeBase64URL(h), "EiDBmnl_of1ZDNLltC0c9fJG4puRaE4vh0BLgdw0XHpWoA");
}

TEST(Statement, SortsNamesByLengthThenBytes) {
  Statement s;
  for (const char* n : {"challenge", "hostname", "control", "subnet", "key", "exp", "did", "v"}) {
    s.uint(n, 0);
  }
  const Bytes cbor = s.cbor();
  std::string order;
  for (std::size_t i = 1; i < cbor.size();) {
    // The low five bits of a text head are the length only below 24, and the longest name here has
    // 9 bytes. The walk starts at 1 to skip the map's one-byte head; "v" is 61 76 00 and moves it
    // on by 3.
    const std::size_t len = cbor[i] & 0x1f;
    order += std::string(cbor.begin() + i + 1, cbor.begin() + i + 1 + len) + " ";
    i += 1 + len + 1;  // name, then the one-byte value 00
  }
  EXPECT_EQ(order, "v did exp key subnet control hostname challenge ");
  EXPECT_EQ(s.json(),
            R"({"challenge":0,"control":0,"did":0,"exp":0,"hostname":0,"key":0,"subnet":0,"v":0})");
}

TEST(Statement, JSONFormEscapesAndEncodesBytes) {
  Statement s;
  // The bytes fb ff tell the alphabets apart: base64url gives "-_8", while standard base64 would
  // give "+/8=".
  s.text("t", "<a&b>").bytes("k", {0xfb, 0xff});
  EXPECT_EQ(s.json(), R"({"k":"-_8","t":"\u003ca\u0026b\u003e"})");
}

}  // namespace
}  // namespace control
