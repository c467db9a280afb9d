#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, WebSocketTargets) {
  const struct {
    std::string_view url;
    bool tls;
    std::string_view host, port, hostHeader, target;
  } cases[] = {
      {"ws://127.0.0.1:9/relay", false, "127.0.0.1", "9", "127.0.0.1:9", "/relay"},
      {"ws://localhost/subnet-control/1", false, "localhost", "80", "localhost",
       "/subnet-control/1"},
      {"wss://relay.example", true, "relay.example", "443", "relay.example", "/"},
      {"WSS://relay.example:8443/a?b=c#frag", true, "relay.example", "8443", "relay.example:8443",
       "/a?b=c"},
      {"ws://[::1]:7/x", false, "::1", "7", "[::1]:7", "/x"},
      {"ws://h:/p", false, "h", "80", "h:", "/p"},
      {"ws://h?q", false, "h", "80", "h", "/?q"},
      {"ws://LocalHost:1", false, "LocalHost", "1", "LocalHost:1", "/"},
  };
  for (const auto& c : cases) {
    auto w = parseWebSocketURL(c.url);
    ASSERT_TRUE(w) << c.url << ": " << w.error().text();
    EXPECT_EQ(w->tls, c.tls) << c.url;
    EXPECT_EQ(w->host, c.host) << c.url;
    EXPECT_EQ(w->port, c.port) << c.url;
    EXPECT_EQ(w->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(w->target, c.target) << c.url;
  }
}

TEST(Url, NotWebSocketTargets) {
  for (std::string_view url : {"", "http://relay.example", "wss://", "wss:relay.example",
                               "ws://user@localhost:1", "wss://relay.example:x", "ws://h:12x/a",
                               "relay.example:443", "ws://a b/", "//relay.example/"}) {
    auto w = parseWebSocketURL(url);
    ASSERT_FALSE(w) << url;
    EXPECT_EQ(w.error().text().rfind("invalid WebSocket URL \"", 0), 0u) << w.error().text();
  }
}

}  // namespace
}  // namespace base
