// wss: the server's certificate chain and host name are verified. The test
// makes a self-signed certificate for 127.0.0.2 (a loopback address that is
// not one of the names reached without TLS), serves a challenge over TLS on
// it, and trusts the certificate through the test-only extra trust setting.
#include "base/testing/tls.h"
#include "control/address.h"
#include "control/conn.h"
#include "control/testing/fixture.h"

namespace control {
namespace {

using basetest::Pem;
using basetest::selfSigned;

// Serves one challenge per connection.
basetest::TlsServer challengeServer(const Pem& pem) {
  return basetest::TlsServer(pem, [](const std::optional<base::WsMessage>& got) {
    if (got) return std::vector<base::WsMessage>{};
    return std::vector<base::WsMessage>{
        {true, R"({"v":"subnet-control/4","challenge":"AQID","expires_at":9})"}};
  });
}

class Wss : public testing::ControlFixture {};

TEST_F(Wss, VerifiesChainAndHostName) {
  const Pem good = selfSigned("127.0.0.2");
  auto server = challengeServer(good);
  ASSERT_EQ(controlURL(server.address()).substr(0, 6), "wss://");

  auto c = run(dial(background, server.address(), base::Trust{good.cert, false}));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->challenge, (base::Bytes{1, 2, 3}));
  c->close();

  // The system store does not know the test's certificate.
  c = run(dial(background, server.address()));
  EXPECT_FALSE(c.ok());

  // A trusted certificate for another address fails the host-name check.
  const Pem other = selfSigned("127.0.0.3");
  auto wrongName = challengeServer(other);
  c = run(dial(background, wrongName.address(), base::Trust{other.cert, false}));
  EXPECT_FALSE(c.ok());
}

}  // namespace
}  // namespace control
