#include "base/host_port.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostPort, Splits) {
  const struct {
    std::string_view text;
    bool ok;
    std::string_view host, port;
    bool bracketed;
  } cases[] = {
      {"example.com:80", true, "example.com", "80", false},
      {"10.0.0.1:0", true, "10.0.0.1", "0", false},
      {"[::1]:9000", true, "::1", "9000", true},
      {"[fe80::1%eth0]:53", true, "fe80::1%eth0", "53", true},
      {"host:", true, "host", "", false},
      {":80", true, "", "80", false},
      {"[]:80", true, "", "80", true},
      {"host:http", true, "host", "http", false},
      {"", false, "", "", false},
      {"localhost", false, "", "", false},
      {"::1", false, "", "", false},
      {"::1:80", false, "", "", false},
      {"a:b:80", false, "", "", false},
      {"[::1]", false, "", "", false},
      {"[::1", false, "", "", false},
      {"[::1]x:80", false, "", "", false},
      {"[::1]:80:90", false, "", "", false},
      {"x]:80", false, "", "", false},
      {"x[:80", false, "", "", false},
      {"[a]:8[0", false, "", "", false},
      {"[a]:80]", false, "", "", false},
  };
  for (const auto& c : cases) {
    const auto got = splitHostPort(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->bracketed, c.bracketed) << c.text;
  }
}

TEST(HostPort, ReadsPortsAsDecimalNumbers) {
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},         {"80", 80},  {"065535", 65535}, {"65535", 65535},
      {"65536", {}},    {"", {}},    {"+80", {}},       {"-1", {}},
      {" 80", {}},      {"80 ", {}}, {"0x50", {}},      {"99999999999999999999", {}},
      {"\xd9\xa1", {}},  // an Arabic-Indic one
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << c.text;
}

TEST(HostPort, ReadsIpAddressesWithPorts) {
  const struct {
    std::string_view text;
    std::string_view address;  // empty: none
    std::uint16_t port;
  } cases[] = {
      {"10.0.0.2:80", "10.0.0.2", 80},
      {"[fd00::1]:443", "fd00::1", 443},
      {"[::ffff:10.0.0.2]:80", "::ffff:10.0.0.2", 80},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"10.0.0.2", "", 0},
      {"10.0.0.2:", "", 0},
      {"10.0.0.2:65536", "", 0},
      {"peer.lab:80", "", 0},
      {"10.0.0.256:80", "", 0},
      {"[10.0.0.2]:80", "", 0},  // IPv4 never in brackets
      {"::1:80", "", 0},         // IPv6 always in them
  };
  for (const auto& c : cases) {
    const auto got = parseIpPort(c.text);
    if (c.address.empty()) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->address.to_string(), c.address) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace base
