// The rewriting of whole peer sets into incremental changes, and the reading
// of keys from configuration texts.
#include "engine/device_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "wg/uapi.h"

namespace engine {
namespace {

// A key of one repeated byte, so its hex text is one pair of digits 32 times over: keyOf(0xaa)
// prints as "aa" repeated. That makes the expected texts below easy to tell apart.
wg::Key keyOf(std::uint8_t fill) {
  wg::Key k;
  k.fill(fill);
  return k;
}

// The device text below holds kPriv, kA and kB. kC is missing from it, so in these tests C is the
// peer that has to be added. The peers' digits are all letters, so upper-casing really changes
// them.
const wg::Key kPriv = keyOf(0x11);
const wg::Key kA = keyOf(0xaa);
const wg::Key kB = keyOf(0xbb);
const wg::Key kC = keyOf(0xcc);

std::string hex(const wg::Key& k) { return wg::hexKey(k); }
std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// What a device with peers A and B reports.
const std::string kDeviceAB = "private_key=" + hex(kPriv) +
                              "\nlisten_port=33073\n"
                              "public_key=" +
                              hex(kA) + "\npreshared_key=" + hex(keyOf(0)) +
                              "\nprotocol_version=1\nendpoint=qqqq\nallowed_ip=10.0.0.1/32\n"
                              "public_key=" +
                              hex(kB) + "\nallowed_ip=10.0.0.2/32\n";

// Every row is rewritten against the same device, whose peers are A then B. The whole text is
// compared, so order counts too: general lines first, then the removals, then the desired peers in
// their own order. The "replace_peers=true" line itself must be gone from the result.
TEST(ReconcileUapi, RewritesAWholePeerSet) {
  struct {
    const char* name;
    std::string desired;
    std::string want;
  } cases[] = {
      {"the example: A goes, B stays, C comes",
       "private_key=" + hex(kPriv) + "\nreplace_peers=true\npublic_key=" + hex(kB) +
           "\nallowed_ip=10.0.0.2/32\nendpoint=uu\npublic_key=" + hex(kC) +
           "\nallowed_ip=10.0.0.3/32\nendpoint=zM\n",
       "private_key=" + hex(kPriv) + "\npublic_key=" + hex(kA) +
           "\nremove=true\npublic_key=" + hex(kB) +
           "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nendpoint=uu\npublic_key=" +
           hex(kC) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.3/32\nendpoint=zM\n"},
      {"same peers, repeated replace_allowed_ips, empty lines",
       "replace_peers=true\n\npublic_key=" + hex(kA) +
           "\nreplace_allowed_ips=true\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\n\n"
           "public_key=" +
           hex(kB) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.9/32\n",
       "public_key=" + hex(kA) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\npublic_key=" +
           hex(kB) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.9/32\n"},
      {"upper-case keys match the device's",
       "replace_peers=true\npublic_key=" + upper(hex(kB)) + "\n",
       "public_key=" + hex(kA) + "\nremove=true\npublic_key=" + hex(kB) +
           "\nreplace_allowed_ips=true\n"},
      {"an empty peer set removes every peer", "private_key=" + hex(kPriv) + "\nreplace_peers=true",
       "private_key=" + hex(kPriv) + "\npublic_key=" + hex(kA) +
           "\nremove=true\npublic_key=" + hex(kB) + "\nremove=true\n"},
      {"lines are not trimmed", "replace_peers=true\npublic_key=" + hex(kA) + "\n allowed_ip=x \n",
       "public_key=" + hex(kB) + "\nremove=true\npublic_key=" + hex(kA) +
           "\nreplace_allowed_ips=true\n allowed_ip=x \n"},
  };
  for (const auto& c : cases) {
    auto got = reconcileUAPI(kDeviceAB, c.desired);
    // An assertion rather than an expectation, because the next line dereferences the result. A
    // failure ends the test, so the rows after it do not run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The result must equal the input byte for byte, including upper-case keys, empty lines and a
// missing final newline. Repeated or invalid keys are no error here, since no "replace_peers=true"
// comes before the first peer line.
TEST(ReconcileUapi, LeavesOtherTextsUnchanged) {
  std::string cases[] = {
      // No "replace_peers=true" at all, with lines the rewrite would change.
      "private_key=" + hex(kPriv) + "\npublic_key=" + upper(hex(kC)) +
          "\nreplace_allowed_ips=true\nreplace_allowed_ips=true\n\nallowed_ip=10.0.0.3/32",
      // A repeat before "replace_peers=true" (which then sits in a peer section).
      "public_key=" + hex(kC) + "\npublic_key=" + hex(kC) + "\nreplace_peers=true\n",
      // An invalid key before it.
      "public_key=nothex\nreplace_peers=true\npublic_key=" + hex(kC) + "\n",
      // "replace_peers=true" inside a peer section does not count.
      "public_key=" + hex(kC) + "\nreplace_peers=true\n",
      "",
  };
  for (const std::string& desired : cases) {
    auto got = reconcileUAPI(kDeviceAB, desired);
    ASSERT_TRUE(got) << desired << ": " << got.error().text();
    EXPECT_EQ(*got, desired);
  }
}

// The message quotes the value as it was written: upper case stays, a carriage return shows as \r,
// and a line without "=" counts as an empty value. The first row repeats C in upper case, so
// repeats are found by the key itself and not by its spelling.
TEST(ReconcileUapi, RefusesBadPeerKeysAfterReplacePeers) {
  // Two hex digits fewer leave 62, which is 31 bytes: valid hex, but one byte short of a key.
  std::string shortKey = hex(kC).substr(2);
  struct {
    std::string desired;
    std::string want;
  } cases[] = {
      {"replace_peers=true\npublic_key=" + hex(kC) +
           "\nallowed_ip=10.0.0.3/32\npublic_key=" + upper(hex(kC)) + "\n",
       "peer key \"" + upper(hex(kC)) + "\" invalid or repeated"},
      {"replace_peers=true\npublic_key=" + shortKey + "\n",
       "peer key \"" + shortKey + "\" invalid or repeated"},
      {"replace_peers=true\npublic_key=" + hex(kC) + "\r\n",
       "peer key \"" + hex(kC) + "\\r\" invalid or repeated"},
      {"replace_peers=true\npublic_key\n", "peer key \"\" invalid or repeated"},
  };
  for (const auto& c : cases) {
    auto got = reconcileUAPI(kDeviceAB, c.desired);
    // Must hold before the error is read on the next line.
    ASSERT_FALSE(got) << c.desired;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DeviceKeys, ReadsThePrivateKeyAndThePeersInOrder) {
  DeviceKeys keys = deviceKeys(kDeviceAB);
  EXPECT_EQ(keys.privateKey, kPriv);
  EXPECT_EQ(keys.peers, (std::vector<wg::Key>{kA, kB}));

  // Only three lines count: both private keys and the indented A with its trailing space and
  // carriage return. Skipped are a key of 63 digits, a line without "=", a value with an extra "="
  // at its end, and a name with a space before "=".
  keys = deviceKeys("  private_key=" + hex(kA) + "\t\nprivate_key=" + upper(hex(kB)) +
                    "\npublic_key=" + hex(kC).substr(1) + "\npublic_key\npublic_key=" + hex(kC) +
                    "=\n public_key=" + hex(kA) + " \r\npublic_key =" + hex(kB) + "\n");
  EXPECT_EQ(keys.privateKey, kB);  // the later line wins, in either case
  EXPECT_EQ(keys.peers, std::vector<wg::Key>{kA});

  // A text without keys is not an error: it gives an empty optional and an empty list, with
  // nothing left over from the text read before.
  keys = deviceKeys("listen_port=33073\n");
  EXPECT_FALSE(keys.privateKey);
  EXPECT_TRUE(keys.peers.empty());
}

}  // namespace
}  // namespace engine
