// The relay link over wss: the relay's certificate chain and host name are
// verified, with a test certificate trusted through the link's trust setting.
// The relay here is a scripted TLS WebSocket server that admits every hello
// and sends each binary frame straight back.
#include "engine/ws_relay_link.h"

#include <gtest/gtest.h>

#include <future>

#include "base/runtime.h"
#include "base/testing/async.h"
#include "base/testing/tls.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using basetest::Pem;
using basetest::selfSigned;

constexpr char kHello[] = R"({"v":"relay/3","ticket":{}})";

basetest::TlsServer echoRelay(const Pem& pem) {
  return basetest::TlsServer(pem, [](const std::optional<base::WsMessage>& got) {
    if (!got) return std::vector<base::WsMessage>{};
    if (got->text) {
      return std::vector<base::WsMessage>{
          {true, R"({"v":"relay/3","admitted":{"subnet":"lab","key":"k","exp":9}})"}};
    }
    return std::vector<base::WsMessage>{*got};
  });
}

class RelayLinkWss : public ::testing::Test {
 protected:
  // The links' reading tasks hold their link until they end; a task still
  // waiting when the runtime goes would keep its WebSocket alive in a cycle.
  ~RelayLinkWss() override {
    for (auto& link : links_) link->stop();
    for (auto& link : links_) {
      EXPECT_TRUE(basetest::eventually([&] { return link.use_count() == 1; }, 5s))
          << "a link's task did not end after stop()";
    }
  }

  std::shared_ptr<WsRelayLink> link(base::Trust trust) {
    links_.push_back(std::make_shared<WsRelayLink>(rt_.executor(), std::move(trust)));
    return links_.back();
  }
  base::Error connect(WsRelayLink& link, const std::string& address) {
    auto op = link.connect(base::Context::background(), "wss://" + address + "/relay", std::nullopt,
                           kHello);
    return basetest::runOn(rt_.executor(), std::move(op));
  }
  base::Error send(WsRelayLink& link, std::string_view payload, const Key& to) {
    auto op =
        link.send(ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                  Wall{}, to);
    return basetest::runOn(rt_.executor(), std::move(op));
  }

  base::Runtime rt_{2};
  std::vector<std::shared_ptr<WsRelayLink>> links_;
};

TEST_F(RelayLinkWss, AdmittedOverVerifiedTlsAndCarriesFrames) {
  const Pem good = selfSigned("127.0.0.2");
  auto relay = echoRelay(good);
  auto l = link(base::Trust{good.cert, false});
  struct Frame {
    std::string payload;
    Key sender;
  };
  auto frame = std::make_shared<std::promise<Frame>>();
  l->setOnFrame([frame, once = std::make_shared<std::once_flag>()](ByteView p, const Key& k) {
    std::call_once(*once, [&] { frame->set_value({std::string(p.begin(), p.end()), k}); });
  });
  auto got = frame->get_future();

  const base::Error connected = connect(*l, relay.address());
  ASSERT_FALSE(connected) << connected.text();
  EXPECT_TRUE(l->connected());
  Key to;
  to.fill(7);
  const base::Error sent = send(*l, "over tls", to);
  ASSERT_FALSE(sent) << sent.text();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  const Frame f = got.get();
  EXPECT_EQ(f.payload, "over tls");
  EXPECT_EQ(f.sender, to);
}

TEST_F(RelayLinkWss, RefusesAnUntrustedOrMisnamedCertificate) {
  const Pem good = selfSigned("127.0.0.2");
  auto relay = echoRelay(good);
  const Pem other = selfSigned("127.0.0.3");
  auto misnamed = echoRelay(other);
  const struct {
    const char* name;
    base::Trust trust;
    std::string address;
  } cases[] = {
      {"system store only", base::Trust{}, relay.address()},
      {"trusted certificate for another address", base::Trust{other.cert, false},
       misnamed.address()},
  };
  for (const auto& c : cases) {
    auto l = link(c.trust);
    base::Error err = connect(*l, c.address);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text().rfind("brisel: relay connection: tls: ", 0), 0u)
        << c.name << ": " << err.text();
    EXPECT_FALSE(l->connected()) << c.name;
  }
}

}  // namespace
}  // namespace engine
