#include "entry/line_commands.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace entry {
namespace {

using Fields = std::vector<std::string>;

Fields fields(std::string_view line) {
  Fields out;
  for (auto f : splitFields(line)) out.emplace_back(f);
  return out;
}

TEST(LineFields, SplitAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    Fields want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\v\f\r\n ", {}},
      {"get", {"get"}},
      {"  set  QUFB  ", {"set", "QUFB"}},
      {"a\tb\vc\fd\re", {"a", "b", "c", "d", "e"}},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      // Not white space: U+200B (zero width space), U+180E, U+FEFF.
      {"a\u200bb\u180ec\ufeffd", {"a\u200bb\u180ec\ufeffd"}},
      // Invalid UTF-8 is part of a field: a lone 0x85 byte is not U+0085.
      {"a\x85 b\xc2", {"a\x85", "b\xc2"}},
      {"\u3000relay-stats\u00a0", {"relay-stats"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.line), c.want) << base::quote(c.line);
}

TEST(LineFields, IsSpaceMatchesGoAcrossTheRange) {
  // Every code point Go's unicode.IsSpace accepts, counted over the whole range.
  int count = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) count += base::utf8::isSpace(r) ? 1 : 0;
  EXPECT_EQ(count, 25);
  EXPECT_FALSE(base::utf8::isSpace(0x1C));  // Go's IsSpace leaves out the ASCII separators
  EXPECT_FALSE(base::utf8::isSpace(0x200B));
}

TEST(LineOneLine, LineFeedsBecomeBlanks) {
  EXPECT_EQ(oneLine("set: bad\nline\n"), "set: bad line ");
  EXPECT_EQ(oneLine("no feed\r"), "no feed\r");
  EXPECT_EQ(oneLine(""), "");
}

TEST(LinePort, ParsesDecimalPortsOnly) {
  struct Case {
    std::string text;
    int want;  // -1: an error
    std::string err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"5000", 5000, ""},
      {"65535", 65535, ""},
      {"00080", 80, ""},
      {"65536", -1, "invalid port \"65536\": out of range 0 to 65535"},
      {"70000", -1, "invalid port \"70000\": out of range 0 to 65535"},
      {"99999999999999999999999", -1,
       "invalid port \"99999999999999999999999\": out of range 0 to 65535"},
      {"-1", -1, "invalid port \"-1\": not a decimal number"},
      {"+1", -1, "invalid port \"+1\": not a decimal number"},
      {"0x10", -1, "invalid port \"0x10\": not a decimal number"},
      {"\xd9\xa1", -1, "invalid port \"\xd9\xa1\": not a decimal number"},  // Arabic-Indic one
      {"", -1, "invalid port \"\": empty"},
  };
  for (const auto& c : cases) {
    auto r = parsePort(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(LineAddrPort, ParsesIPv4AndPort) {
  struct Case {
    std::string text;
    std::string want;  // "a.b.c.d:p", or empty for an error
    std::string err;
  };
  const Case cases[] = {
      {"10.0.0.2:5000", "10.0.0.2:5000", ""},
      {"0.0.0.0:0", "0.0.0.0:0", ""},
      {"10.0.0.2", "", "invalid address \"10.0.0.2\": missing :PORT"},
      {"10.0.0.2:", "", "invalid address \"10.0.0.2:\": invalid port \"\": empty"},
      {"10.0.0.2:70000", "",
       "invalid address \"10.0.0.2:70000\": invalid port \"70000\": out of range 0 to 65535"},
      {"host:80", "", "invalid address \"host:80\": \"host\" is not an IPv4 address"},
      {"10.0.0.256:80", "",
       "invalid address \"10.0.0.256:80\": \"10.0.0.256\" is not an IPv4 address"},
      {"[::ffff:10.0.0.2]:80", "",
       "invalid address \"[::ffff:10.0.0.2]:80\": \"[::ffff:10.0.0.2]\" is not an IPv4 address"},
      {":80", "", "invalid address \":80\": \"\" is not an IPv4 address"},
      {"a:b:80", "", "invalid address \"a:b:80\": \"a:b\" is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    auto r = parseAddrPort(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->address.to_string() + ":" + std::to_string(r->port), c.want);
    }
  }
}

TEST(LineTicketExp, ReadsTheExpiryOrSaysWhyNot) {
  using Wall = std::chrono::system_clock::time_point;
  const std::string none = "Hello: no ticket expiry ticket.body.exp";
  struct Case {
    std::string hello;
    std::int64_t wantSeconds;  // 0: an error
    std::string err;
  };
  const Case cases[] = {
      {R"({"v":"relay/3","ticket":{"body":{"subnet":"s","exp":1700000000},"sig":"x"}})", 1700000000,
       ""},
      // Member names without regard to case; the later duplicate wins.
      {R"({"TICKET":{"Body":{"EXP":5,"exp":7}}})", 7, ""},
      {R"({"ticket":{"body":{"exp":1}}, "ticket":{"body":{"exp":2}}})", 2, ""},
      {R"({"v":"relay/3","ticket":{"body":{"subnet":"s"}}})", 0, none},
      {R"({"ticket":{"body":{"exp":0}}})", 0, none},
      {R"({"ticket":{"body":{"exp":null}}})", 0, none},
      {R"({"ticket":{"body":null}})", 0, none},
      {R"({"ticket":null})", 0, none},
      {R"({})", 0, none},
      {"null", 0, none},
      {"not json", 0, "Hello: json: "},
      {"", 0, "Hello: json: "},
      {R"({"ticket":{"body":{"exp":-1}}})", 0,
       "Hello: json: cannot unmarshal number -1 into uint64"},
      {R"({"ticket":{"body":{"exp":1.5}}})", 0,
       "Hello: json: cannot unmarshal number 1.5 into uint64"},
      {R"({"ticket":{"body":{"exp":"5"}}})", 0, "Hello: json: cannot unmarshal string into uint64"},
      {R"({"ticket":"opaque"})", 0, "Hello: json: ticket is not an object"},
      {R"({"ticket":{"body":[1]}})", 0, "Hello: json: ticket.body is not an object"},
      {R"([1])", 0, "Hello: json: the hello is not an object"},
  };
  for (const auto& c : cases) {
    auto r = ticketExp(c.hello);
    if (c.wantSeconds == 0) {
      ASSERT_FALSE(r) << c.hello;
      EXPECT_EQ(r.error().text().substr(0, c.err.size()), c.err) << r.error().text();
      if (c.err == none) {
        EXPECT_EQ(r.error().text(), none);
      } else {
        EXPECT_TRUE(r.error().cause()) << "the decoder's error stays attached: " << c.hello;
      }
    } else {
      ASSERT_TRUE(r) << c.hello << ": " << r.error().text();
      EXPECT_EQ(*r, Wall(std::chrono::seconds(c.wantSeconds)));
    }
  }
}

TEST(LineTicketExp, LargeExpirySaturatesInsteadOfWrapping) {
  using Wall = std::chrono::system_clock::time_point;
  for (const char* exp : {"18446744073709551615", "9223372036854775807", "10000000000000"}) {
    auto r = ticketExp(std::string(R"({"ticket":{"body":{"exp":)") + exp + "}}}");
    ASSERT_TRUE(r) << exp << ": " << r.error().text();
    EXPECT_EQ(*r, Wall::max()) << exp;
  }
  auto past = ticketExp(R"({"ticket":{"body":{"exp":18446744073709551616}}})");
  EXPECT_FALSE(past) << "beyond 64 bits is a decoding error";
}

TEST(LineEvent, RecvUdpLine) {
  const std::uint8_t hi[] = {'h', 'i'};
  EXPECT_EQ(recvUdpEvent(boost::asio::ip::make_address_v4("10.0.0.2"), 40000, 5000, hi),
            "event recv-udp 10.0.0.2:40000 5000 aGk=");
  EXPECT_EQ(recvUdpEvent(boost::asio::ip::make_address_v4("10.0.0.3"), 1, 0, {}),
            "event recv-udp 10.0.0.3:1 0 ");
}

}  // namespace
}  // namespace entry
