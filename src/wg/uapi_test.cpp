/*
 * Runs configuration texts through applyConfig() and checks either the resulting DeviceConfig or
 * the error's text and number. Endpoints come from a small parser defined here, so the outcome
 * does not depend on real address handling. The rejection cases each start from an empty
 * configuration, while the replace and remove test applies a series of texts to one configuration,
 * so every step there relies on the state the previous one left.
 */
#include "wg/uapi.h"

#include <gtest/gtest.h>

namespace wg {
namespace {

// Keeps the text it was made from, so a test can read back exactly what the parser was given.
class TextEndpoint : public Endpoint {
 public:
  explicit TextEndpoint(std::string t) : t_(std::move(t)) {}
  std::string text() const override { return t_; }
  std::vector<std::uint8_t> bytes() const override { return {t_.begin(), t_.end()}; }

 private:
  std::string t_;
};

// Fails with an error that carries no number, which is why the bad endpoint case below expects -5,
// the fallback, and not -22.
base::Result<EndpointPtr> parseTestEndpoint(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return base::Error("not host:port");
  return EndpointPtr(std::make_shared<TextEndpoint>(std::string(text)));
}

// 63 digits and one more make the 64 that a 32-byte key needs. The letters are lower case because
// hexKey() writes lower case, so the strings compare equal after a round trip.
const std::string K1 = std::string(63, '1') + "a";
const std::string K2 = std::string(63, '2') + "b";

TEST(ConfigText, Rejected) {
  struct {
    std::string text;
    std::string error;
    int errnum;
  } cases[] = {
      {"private_key=zz\n", "line 1: invalid private_key \"zz\"", -22},
      {"listen_port=1\nprivate_key=" + std::string(64, 'g') + "\n", "line 2: invalid private_key",
       -22},
      {"listen_port=65536\n", "line 1: invalid listen_port \"65536\"", -22},
      {"listen_port=-1\n", "line 1: invalid listen_port", -22},
      {"fwmark=x\n", "line 1: invalid fwmark", -22},
      {"replace_peers=yes\n", "line 1: invalid boolean \"yes\"", -22},
      {"bogus_key=1\n", "line 1: unknown key \"bogus_key\"", -22},
      {"allowed_ip=10.0.0.1/32\n", "line 1: unknown key \"allowed_ip\"", -22},  // before any peer
      {"public_key=" + K1 + "\nbogus=1\n", "line 2: unknown key \"bogus\"", -22},
      {"public_key=" + K1.substr(2) + "\n", "line 1: invalid public_key", -22},
      {"public_key=" + K1 + "\npreshared_key=00\n", "line 2: invalid preshared_key", -22},
      {"public_key=" + K1 + "\nallowed_ip=10.0.0.1\n", "line 2: invalid allowed_ip", -22},
      {"public_key=" + K1 + "\nendpoint=nowhere\n", "line 2: endpoint: not host:port", -5},
      {"public_key=" + K1 + "\npersistent_keepalive_interval=70000\n",
       "line 2: invalid persistent_keepalive_interval", -22},
      {"public_key=" + K1 + "\nprotocol_version=2\n", "line 2: unsupported protocol_version", -71},
      {"public_key=" + K1 + "\n\nremove\n", "line 3: no \"=\" in \"remove\"", -22},
      {"public_key=" + K1 + "\nremove=1\n", "line 2: invalid boolean \"1\"", -22},
  };
  for (auto& c : cases) {
    // A failed text can leave its earlier lines applied, so each case gets its own configuration.
    DeviceConfig config;
    base::Error err = applyConfig(config, c.text, parseTestEndpoint);
    ASSERT_TRUE(err) << c.text;
    // rfind() with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << err.text();
    EXPECT_EQ(uapiErrno(err), c.errnum) << err.text();
  }
}

TEST(ConfigText, PeersInOrderAndRepeatedSectionsMerge) {
  DeviceConfig c;
  ASSERT_FALSE(applyConfig(c,
                           "private_key=" + K1 +
                               "\nlisten_port=51820\nfwmark=7\n"
                               "public_key=" +
                               K2 +
                               "\nallowed_ip=10.0.0.2/32\nendpoint=h:1\n"
                               "public_key=" +
                               K1 +
                               "\nallowed_ip=10.0.0.1/32\n"
                               "persistent_keepalive_interval=25\n"
                               "public_key=" +
                               K2 +
                               "\nallowed_ip=10.0.1.0/24\n"
                               "preshared_key=" +
                               K1 + "\nprotocol_version=1\n",
                           parseTestEndpoint));
  ASSERT_TRUE(c.privateKey);
  EXPECT_EQ(hexKey(*c.privateKey), K1);
  EXPECT_EQ(c.listenPort, 51820);
  EXPECT_EQ(c.fwmark, 7u);
  // Three sections but two peers: the second K2 section went to the existing entry, which also
  // kept its place ahead of K1.
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_EQ(hexKey(c.peers[0].publicKey), K2);
  ASSERT_EQ(c.peers[0].allowedIps.size(), 2u);
  EXPECT_EQ(c.peers[0].allowedIps[1].text(), "10.0.1.0/24");
  // The preshared key comes from the second K2 section and the endpoint from the first, so
  // reopening a peer keeps what it already had.
  EXPECT_EQ(hexKey(c.peers[0].presharedKey), K1);
  EXPECT_EQ(c.peers[0].endpoint->text(), "h:1");
  EXPECT_EQ(c.peers[1].persistentKeepalive, 25);
}

TEST(ConfigText, ReplaceRemoveAndUpdateOnly) {
  DeviceConfig c;
  ASSERT_FALSE(applyConfig(c,
                           "public_key=" + K1 +
                               "\nallowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.9/32\n"
                               "public_key=" +
                               K2 + "\nallowed_ip=10.0.0.2/32\n",
                           parseTestEndpoint));
  // An address belongs to one peer: giving it to K2 takes it from K1.
  ASSERT_FALSE(
      applyConfig(c, "public_key=" + K2 + "\nallowed_ip=10.0.0.9/32\n", parseTestEndpoint));
  EXPECT_EQ(c.peers[0].allowedIps.size(), 1u);
  EXPECT_EQ(c.peers[1].allowedIps.size(), 2u);

  ASSERT_FALSE(
      applyConfig(c, "public_key=" + K2 + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.3/32\n",
                  parseTestEndpoint));
  ASSERT_EQ(c.peers[1].allowedIps.size(), 1u);
  EXPECT_EQ(c.peers[1].allowedIps[0].text(), "10.0.0.3/32");

  const std::string K3 = std::string(64, 'c');
  ASSERT_FALSE(applyConfig(c,
                           "public_key=" + K3 +
                               "\nupdate_only=true\nallowed_ip=10.0.0.4/32\n"
                               "public_key=" +
                               K1 + "\nupdate_only=true\npersistent_keepalive_interval=5\n",
                           parseTestEndpoint));
  ASSERT_EQ(c.peers.size(), 2u);  // K3 was unknown, so not added
  // For a known peer update_only changes nothing, and the lines after it apply as usual.
  EXPECT_EQ(c.peers[0].persistentKeepalive, 5);

  // The allowed_ip after remove is ignored, so it neither fails nor recreates K1.
  ASSERT_FALSE(applyConfig(c, "public_key=" + K1 + "\nremove=true\nallowed_ip=10.0.0.5/32\n",
                           parseTestEndpoint));
  ASSERT_EQ(c.peers.size(), 1u);
  EXPECT_EQ(hexKey(c.peers[0].publicKey), K2);

  // K2 goes with the cleared list, and a bare public_key line is enough to create K3 when the
  // section ends.
  ASSERT_FALSE(applyConfig(c, "replace_peers=true\npublic_key=" + K3 + "\n", parseTestEndpoint));
  ASSERT_EQ(c.peers.size(), 1u);
  EXPECT_EQ(hexKey(c.peers[0].publicKey), K3);

  // Sets the first byte to 1, so there is a key present for the next text to clear.
  c.privateKey = Key{1};
  ASSERT_FALSE(applyConfig(c, "private_key=" + std::string(64, '0') + "\n", parseTestEndpoint));
  EXPECT_FALSE(c.privateKey);  // all zeros clears the key
}

TEST(ConfigText, HexKeys) {
  // Upper case digits are accepted but come back in lower case, and the "0f" at the end shows that
  // a leading zero digit survives.
  auto k = parseHexKey(std::string(62, 'A') + "0f");
  ASSERT_TRUE(k);
  EXPECT_EQ(hexKey(*k), std::string(62, 'a') + "0f");
  // One digit short of a full key is refused, not padded.
  EXPECT_FALSE(parseHexKey(std::string(63, 'a')));
}

}  // namespace
}  // namespace wg
