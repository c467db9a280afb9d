/*
 * Checks the code, DID and subnet name rules, and the address rules from control/address.h,
 * against tables of accepted and refused texts. Each loop prints the input of a failing row.
 */
#include "control/names.h"

#include <gtest/gtest.h>

#include "control/address.h"

namespace control {
namespace {

TEST(NormalizeCode, Cases) {
  const struct {
    std::string_view typed, code;
    bool valid;
  } cases[] = {
      {"31234567", "31234567", true},
      {"3123-4567", "31234567", true},
      {"orna:31234567", "31234567", true},
      {"ORNA: 31234567", "31234567", true},
      {"  3123 4567\t\n", "31234567", true},
      {"\u00a03123\u20034567\u3000", "31234567", true},
      {"3123\u20284567\u2029", "31234567", true},
      {"orna:", "", false},
      {"orn", "orn", false},
      {"41234567", "41234567", false},
      {"3123456", "3123456", false},
      {"312345678", "312345678", false},
      {"3123456a", "3123456a", false},
      {"orna:orna:31234567", "orna:31234567", false},
      {"\xff"
       "31234567",
       "\xff"
       "31234567",
       false},
  };
  for (const auto& c : cases) {
    const auto n = normalizeCode(c.typed);
    EXPECT_EQ(n.code, c.code) << c.typed;
    EXPECT_EQ(n.valid, c.valid) << c.typed;
  }
}

TEST(Names, DIDAndSubnet) {
  EXPECT_TRUE(isDID("did:orna:z6Mkf5rGMoatrSj1f4CyvuHBeXJELe9RPdzo2PKGNCKVtZxP"));
  // Each text breaks one rule: nothing after the prefix, one of the excluded characters 0, I, O
  // and l, another method, a prefix in capitals, a space inside or a newline at the end.
  for (const char* bad :
       {"did:orna:", "did:orna:0abc", "did:orna:abIc", "did:orna:abOc", "did:orna:ablc",
        "did:key:abc", "DID:orna:abc", "did:orna:ab c", "did:orna:abc\n"}) {
    EXPECT_FALSE(isDID(bad)) << bad;
  }
  EXPECT_TRUE(isSubnetName("a"));
  EXPECT_TRUE(isSubnetName("home-lab-2"));
  EXPECT_TRUE(isSubnetName(std::string(63, 'a')));
  // 64 characters is one more than the longest label, which is accepted above.
  for (const std::string bad : {std::string(), std::string(64, 'a'), std::string("-a"),
                                std::string("a-"), std::string("Lab"), std::string("a.b")}) {
    EXPECT_FALSE(isSubnetName(bad)) << bad;
  }
}

TEST(Address, ControlURL) {
  const struct {
    std::string_view address, url;
  } cases[] = {
      {"localhost:8080", "ws://localhost:8080/subnet-control/1"},
      {"localhost", "ws://localhost/subnet-control/1"},
      {"127.0.0.1:9", "ws://127.0.0.1:9/subnet-control/1"},
      {"[::1]:9000", "ws://[::1]:9000/subnet-control/1"},
      {"LocalHost:80", "wss://LocalHost:80/subnet-control/1"},
      {"LOCALHOST", "wss://LOCALHOST/subnet-control/1"},
      {"control.example:443", "wss://control.example:443/subnet-control/1"},
      {"::1", "ws://::1/subnet-control/1"},
      {"127.0.0.2:1", "wss://127.0.0.2:1/subnet-control/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(controlURL(c.address), c.url) << c.address;
}

// A wss URL may name any host, while ws passes only for the loopback hosts. The scheme ignores
// letter case but the ws host does not, and a user part before the host does not matter.
TEST(Address, RelayURL) {
  const struct {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"wss://relay.example/relay", true},
      {"WSS://relay.example:443", true},
      {"ws://127.0.0.1:9/any/path", true},
      {"ws://127.0.0.1/", true},
      {"ws://localhost:1", true},
      {"ws://[::1]:7/x", true},
      {"ws://user@localhost:1", true},
      {"ws://relay.example/", false},
      {"ws://127.0.0.2:9", false},
      {"ws://LOCALHOST:1", false},
      {"http://relay.example", false},
      {"https://relay.example", false},
      {"wss://", false},
      {"wss:relay.example", false},
      {"relay.example:443", false},
      {"wss://relay.example:x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relayURLOK(c.url), c.ok) << c.url;
}

// The port must be decimal and from 1 to 65535, and the host must not be empty. A second colon is
// refused, which also rules out a bracketed IPv6 address.
TEST(Address, STUN) {
  const struct {
    std::string_view address;
    bool ok;
  } cases[] = {
      {"stun.example:3478", true},
      {"127.0.0.1:1", true},
      {"h:65535", true},
      {"[::1]:3478", false},
      {"h:0", false},
      {"h:65536", false},
      {"h", false},
      {":3478", false},
      {"h:", false},
      {"h:34a", false},
      {"h:-1", false},
      {"a:b:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stunOK(c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace control
