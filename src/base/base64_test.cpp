#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "ok:" + hex of the bytes, or the error text.
std::string outcome(const Result<Bytes>& r) {
  if (!r.ok()) return r.error().text();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "ok:";
  for (auto b : *r) s += {kHex[b >> 4], kHex[b & 15]};
  return s;
}

std::string illegal(int at) { return "illegal base64 data at input byte " + std::to_string(at); }

TEST(Base64, EncodesBothAlphabets) {
  const struct {
    std::string_view data, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xff\xff", "////", "____"},
      {std::string_view("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
  };
  for (const auto& c : cases) {
    const Bytes data = bytes(c.data);
    EXPECT_EQ(encodeBase64(data), c.standard);
    EXPECT_EQ(encodeBase64URL(data), c.url);
    EXPECT_EQ(outcome(decodeBase64(c.standard)), outcome(data)) << c.standard;
    EXPECT_EQ(outcome(decodeBase64URL(c.url)), outcome(data)) << c.url;
    EXPECT_EQ(outcome(unb64(c.url)), outcome(data)) << c.url;
  }
}

TEST(Base64, RoundTripsEveryShortLength) {
  for (std::size_t n = 0; n <= 5; ++n) {
    for (int fill : {0x00, 0x5a, 0xff}) {
      Bytes data(n, static_cast<std::uint8_t>(fill));
      if (n) data[0] ^= 0x81;
      EXPECT_EQ(outcome(decodeBase64(encodeBase64(data))), outcome(data));
      EXPECT_EQ(outcome(unb64(encodeBase64URL(data))), outcome(data));
      EXPECT_EQ(encodeBase64URL(data).size(), (n * 8 + 5) / 6);
    }
  }
}

TEST(Base64, URLDecoding) {
  const struct {
    std::string_view text;
    std::string plain, strict;  // decodeBase64URL and unb64 outcomes
  } cases[] = {
      {"", "ok:", "ok:"},
      {"A", illegal(0), illegal(0)},
      {"AQ", "ok:01", "ok:01"},
      {"AR", "ok:01", illegal(1)},  // non-zero unused bits
      {"AQI", "ok:0102", "ok:0102"},
      {"AQJ", "ok:0102", illegal(2)},
      {"AQID", "ok:010203", "ok:010203"},
      {"AQIDB", illegal(4), illegal(4)},
      {"AQIDBA", "ok:01020304", "ok:01020304"},
      {"AQ==", illegal(2), illegal(2)},
      {"AQI=", illegal(3), illegal(3)},
      {"AQ+I", illegal(2), illegal(2)},
      {"AQ/I", illegal(2), illegal(2)},
      {"AQ I", illegal(2), illegal(2)},
      {"AQ\x80I", illegal(2), illegal(2)},
      {std::string_view("AQ\0I", 4), illegal(2), illegal(2)},
      {"A\r\nQI", "ok:0102", illegal(1)},  // line breaks are skipped, but not by unb64
      {"AQI\n", "ok:0102", illegal(3)},
      {"\n", "ok:", illegal(0)},
      {"A\n", illegal(1), illegal(1)},
      {"-_8", "ok:fbff", "ok:fbff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decodeBase64URL(c.text)), c.plain) << c.text;
    EXPECT_EQ(outcome(unb64(c.text)), c.strict) << c.text;
  }
}

TEST(Base64, StandardDecoding) {
  const struct {
    std::string_view text;
    std::string result;
  } cases[] = {
      {"", "ok:"},
      {"Zg==", "ok:66"},
      {"Zh==", "ok:66"},  // non-zero unused bits are accepted
      {"Zm8=", "ok:666f"},
      {"Zm9=", "ok:666f"},
      {"Zm9v", "ok:666f6f"},
      {"Zg", illegal(0)},  // padding is required
      {"Zm8", illegal(0)},
      {"Zg=", illegal(3)},
      {"Zg=x", illegal(2)},
      {"Z===", illegal(1)},
      {"====", illegal(0)},
      {"Zm9v=", illegal(4)},
      {"Zg==Zg==", illegal(4)},
      {"Zm8=x", illegal(4)},
      {"Zg==\r\n", "ok:66"},
      {"Zm\r\n9v", "ok:666f6f"},
      {"Z\ng=\n=\n", "ok:66"},
      {"+/8=", "ok:fbff"},
      {"-_8=", illegal(0)},
      {"Zm 9v", illegal(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decodeBase64(c.text)), c.result) << c.text;
}

}  // namespace
}  // namespace base
