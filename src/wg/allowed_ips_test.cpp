#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace wg {
namespace {

Prefix P(std::string_view text) {
  auto p = parsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(Prefix{});
}

std::vector<std::uint8_t> A(std::string_view text) {
  Prefix p = P(std::string(text) + (text.find(':') == std::string_view::npos ? "/32" : "/128"));
  auto b = p.bytes();
  return {b.begin(), b.end()};
}

TEST(AllowedIps, ParsePrefix) {
  EXPECT_EQ(P("10.1.2.3/8").text(), "10.0.0.0/8");
  EXPECT_EQ(P("10.1.2.3/32").text(), "10.1.2.3/32");
  EXPECT_EQ(P("0.0.0.0/0").text(), "0.0.0.0/0");
  EXPECT_EQ(P("fd00::1234/16").text(), "fd00::/16");
  EXPECT_EQ(P("::/0").text(), "::/0");
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/", "10.0.0/8", "fd00::/129",
                          "10.0.0.1/08", "10.0.0.1/-1", "x/1", "10.0.0.1/1 "}) {
    EXPECT_FALSE(parsePrefix(bad)) << bad;
  }
}

TEST(AllowedIps, LongestPrefixWins) {
  AllowedIps<int> t;
  t.insert(P("0.0.0.0/0"), 1);
  t.insert(P("10.0.0.0/8"), 2);
  t.insert(P("10.1.0.0/16"), 3);
  t.insert(P("10.1.2.3/32"), 4);
  t.insert(P("::/0"), 5);
  t.insert(P("fd00::/8"), 6);
  struct {
    const char* addr;
    int want;
  } cases[] = {{"10.1.2.3", 4}, {"10.1.2.4", 3}, {"10.2.0.0", 2},
               {"11.0.0.0", 1}, {"fd12::1", 6},  {"fe00::1", 5}};
  for (auto& c : cases) {
    const int* got = t.lookup(A(c.addr));
    ASSERT_TRUE(got) << c.addr;
    EXPECT_EQ(*got, c.want) << c.addr;
  }
}

TEST(AllowedIps, ReplaceAndRemove) {
  AllowedIps<int> t;
  t.insert(P("10.0.0.0/24"), 1);
  t.insert(P("10.0.0.0/24"), 2);  // the same prefix moves to another peer
  EXPECT_EQ(*t.lookup(A("10.0.0.7")), 2);
  t.insert(P("10.0.0.7/32"), 1);
  t.remove(P("10.0.0.0/24"));
  EXPECT_FALSE(t.lookup(A("10.0.0.8")));
  EXPECT_EQ(*t.lookup(A("10.0.0.7")), 1);
  t.removeIf([](int v) { return v == 1; });
  EXPECT_FALSE(t.lookup(A("10.0.0.7")));
  t.remove(P("10.9.0.0/16"));  // absent: nothing happens
  EXPECT_FALSE(t.lookup(A("10.9.0.1")));
}

// Against a plainly correct linear scan, on random prefixes and addresses
// crowded into few bits so that they overlap often.
TEST(AllowedIps, MatchesLinearScan) {
  std::mt19937 rng(7);
  for (bool v6 : {false, true}) {
    AllowedIps<int> t;
    std::vector<std::pair<Prefix, int>> table;
    int bytes = v6 ? 16 : 4;
    auto randomAddr = [&] {
      std::array<std::uint8_t, 16> a{};
      for (int i = 0; i < bytes; ++i)
        a[i] = static_cast<std::uint8_t>(rng() & (i < 2 ? 0x3 : 0xff));
      return a;
    };
    for (int i = 0; i < 400; ++i) {
      Prefix p;
      p.v6 = v6;
      p.addr = randomAddr();
      p.bits = static_cast<std::uint8_t>(rng() % (bytes * 8 + 1));
      for (int b = p.bits; b < 128; ++b)
        p.addr[b / 8] &= static_cast<std::uint8_t>(~(0x80 >> (b % 8)));
      int value = static_cast<int>(rng() % 50);
      t.insert(p, value);
      std::erase_if(table, [&](auto& e) { return e.first == p; });
      table.push_back({p, value});
    }
    for (int i = 0; i < 2000; ++i) {
      auto a = randomAddr();
      const int* best = nullptr;
      int bestBits = -1;
      for (auto& [p, v] : table) {
        bool in = true;
        for (int b = 0; b < p.bits && in; ++b) {
          in = ((a[b / 8] ^ p.addr[b / 8]) >> (7 - b % 8) & 1) == 0;
        }
        if (in && p.bits > bestBits) {
          best = &v;
          bestBits = p.bits;
        }
      }
      const int* got = t.lookup(std::span<const std::uint8_t>(a.data(), bytes));
      ASSERT_EQ(got == nullptr, best == nullptr);
      if (got) {
        ASSERT_EQ(*got, *best);
      }
    }
  }
}

}  // namespace
}  // namespace wg
