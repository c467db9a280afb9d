// Two `brisel -session` processes join one subnet through the control
// server and open their relay links to the relay server, all on 127.0.0.1;
// each ends up connected with the other as its peer.
//
//   host A -- brisel A --+-- control server (subnet "lab")
//   host B -- brisel B --+-- relay server (WebSocket, STUN)
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/runtime.h"
#include "host.h"
#include "relay_server.h"
#include "server.h"
#include "wg/crypto.h"

namespace {

using sessiontest::Host;
using sessiontest::intMember;

constexpr const char* kDID = "did:orna:abc";

std::string q(std::string_view s) { return base::json::Writer().string(s).take(); }

std::string config(const std::string& control, std::uint8_t keyFill, const std::string& name) {
  return R"({"control":)" + q(control) + R"(,"key":")" +
         base::encodeBase64URL(std::vector<std::uint8_t>(32, keyFill)) +
         R"(","domain":"mesh.example","hostname":)" + q(name) + "}";
}

// Reads lines until `done` matches one, answering sign events on the way.
std::string untilSigned(Host& h, const std::string& done) {
  for (int i = 0; i < 20; ++i) {
    const std::string l = h.next([&](const std::string& line) {
      return line.find("\"event\":\"sign\"") != std::string::npos ||
             line.find(done) != std::string::npos;
    });
    if (l.empty() || l.find(done) != std::string::npos) return l;
    h.send(R"({"id":900,"cmd":"signed","sign":)" + std::to_string(intMember(l, "sign")) +
           R"(,"proof":"p","grant":"g"})");
  }
  return "";
}

TEST(TwoNodes, ConnectWithEachOtherAsPeers) {
  base::Runtime rt(1);
  namespace ip = boost::asio::ip;
  auto relay = relay::Server::create(rt.executor(), {ip::make_address_v4("127.0.0.1"), 0},
                                     {ip::make_address_v4("127.0.0.1"), 0});
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  tools::Options options;
  options.relay = (*relay)->url();
  options.stun = (*relay)->stunAddress();
  tools::ControlServer control(0, options);
  control.start();

  Host a(BRISEL_BIN, {"-session"}, config(control.address(), 11, "alpha"));
  Host b(BRISEL_BIN, {"-session"}, config(control.address(), 12, "beta"));
  ASSERT_NE(a.next("\"event\":\"ready\""), "");
  ASSERT_NE(b.next("\"event\":\"ready\""), "");

  a.send(R"({"id":1,"cmd":"connect","did":")" + std::string(kDID) + R"(","subnet":"lab"})");
  const std::string aUp = untilSigned(a, "\"phase\":\"connected\"");
  ASSERT_NE(aUp, "");
  EXPECT_NE(aUp.find(R"("control":true,"relay":true)"), std::string::npos) << aUp;
  EXPECT_EQ(aUp.find("\"peers\""), std::string::npos) << aUp;

  b.send(R"({"id":1,"cmd":"connect","did":")" + std::string(kDID) + R"(","subnet":"lab"})");
  const std::string bUp = untilSigned(b, "\"phase\":\"connected\"");
  ASSERT_NE(bUp, "");
  EXPECT_NE(bUp.find(R"("peers":[{"name":"alpha","address":"10.77.1.2")"), std::string::npos)
      << bUp;
  EXPECT_NE(bUp.find(R"("node":{"name":"beta","address":"10.77.1.3")"), std::string::npos) << bUp;
  EXPECT_NE(bUp.find(R"("relay":true)"), std::string::npos) << bUp;

  // A hears of B through the control server's "peers" push.
  const std::string aSeesB = a.next("\"fqdn\":\"beta.lab.mesh.example\"");
  EXPECT_NE(aSeesB.find("\"phase\":\"connected\""), std::string::npos) << aSeesB;

  // Both relay links stand at the relay server.
  wg::Key ka, kb;
  ka.fill(11);
  kb.fill(12);
  EXPECT_TRUE((*relay)->connected(wg::publicKey(ka)));
  EXPECT_TRUE((*relay)->connected(wg::publicKey(kb)));

  a.send(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_NE(a.next(R"({"id":2,"result":{"phase":"idle"}})"), "");
  control.stop();
  (*relay)->stop();
}

}  // namespace
