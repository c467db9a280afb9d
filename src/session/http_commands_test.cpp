// The "fetch", "stream", "write" and "cancel" commands of a session that is
// connected through the tools control server, over a node that dials the
// operating system's 127.0.0.1 at the port asked for: the failure table and
// the edge cases of flows, limits and teardown.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>

#include "base/base64.h"
#include "base/host_port.h"
#include "base/runtime.h"
#include "base/testing/async.h"
#include "server.h"
#include "session/session.h"
#include "session/testing/http_server.h"

namespace session {
namespace {

using asio::ip::tcp;
using base::Context;
using httptest::Act;

constexpr const char* kDID = "did:orna:abc";
// The fake node's dial to this port waits until its context ends.
constexpr std::uint16_t kHangPort = 9;

std::string keyOf(std::uint8_t fill) {
  return base::encodeBase64URL(std::vector<std::uint8_t>(32, fill));
}

asio::awaitable<base::Result<engine::Stream>> dialOs(Context ctx, std::uint16_t port) {
  if (port == kHangPort) {
    auto waiting = ctx.wait();
    co_await std::move(waiting);
    co_return ctx.err();
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [ec] =
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, base::use_nothrow);
  if (ec) co_return base::Error::fromCode(ec);
  co_return engine::Stream(std::move(sock));
}

// A node whose device takes every configuration (held back while a test
// says so) and whose dials go to 127.0.0.1; it remembers the addresses it
// was asked to dial.
class LoopbackNode final : public Node {
 public:
  asio::awaitable<base::Error> relay(Context, std::string, std::string, std::string,
                                     Wall) override {
    co_return base::Error();
  }
  void onRelayLost(std::function<void(std::string)>) override {}
  base::Error set(std::string_view) override {
    std::unique_lock lock(mu_);
    ++sets_;
    released_.wait(lock, [&] { return !hold_; });
    return {};
  }
  asio::awaitable<void> stop() override { co_return; }
  asio::awaitable<void> close() override { co_return; }
  base::Event done() const override { return done_; }
  std::map<engine::Key, std::string> peerPaths() override { return {}; }
  asio::awaitable<base::Result<std::uint16_t>> expose(std::uint16_t port, std::string) override {
    co_return port;
  }
  asio::awaitable<void> unexpose(std::uint16_t) override { co_return; }
  asio::awaitable<base::Result<engine::Stream>> dial(Context ctx,
                                                     boost::asio::ip::tcp::endpoint to) override {
    {
      std::lock_guard lock(mu_);
      dialed_.push_back(base::ipPortText(to.address(), to.port()));
    }
    return dialOs(std::move(ctx), to.port());
  }
  std::string interfaceName() const override { return {}; }
  base::Error setFilter(const engine::Filter&) override {
    return base::Error("brisel: only the system interface has a filter");
  }

  std::vector<std::string> dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    released_.notify_all();
  }
  int sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }

 private:
  base::Event done_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable released_;
  std::vector<std::string> dialed_;
  bool hold_ = false;
  int sets_ = 0;
};

class HttpCommands : public ::testing::Test {
 protected:
  HttpCommands() {
    control_.start();
    admin(R"({"op":"subnet","name":"lab","owner":"did:orna:abc","device_limit":5})");
    admin(R"({"op":"member","subnet":"lab","did":"did:orna:web","name":"web","key":")" + keyOf(9) +
          "\"}");
    const std::string config = R"({"control":")" + control_.address() + R"(","key":")" + keyOf(7) +
                               R"(","domain":"mesh.example","hostname":"pc"})";
    auto s = Session::create(rt_.executor(), config, 0, "", [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
    EXPECT_TRUE(s.ok());
    s_ = *s;
    s_->setNodeFactory([node = node_](Context, asio::any_io_executor, NodeOptions) {
      return base::Result<NodePtr>(node);
    });
  }
  ~HttpCommands() override { EXPECT_FALSE(s_->close()); }

  void admin(const std::string& command) {
    const std::string r = control_.admin(command);
    ASSERT_EQ(r.find("\"error\""), std::string::npos) << command << " -> " << r;
  }

  void send(const std::string& line) { s_->send(line); }

  // The first line from `from` on that `match` accepts; empty after the bound.
  std::string next(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        if (match(l)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string reply(std::int64_t id) {
    const std::string n = std::to_string(id);
    const std::string suffix = ",\"id\":" + n + "}";
    return next([&](const std::string& l) {
      return l.rfind("{\"id\":" + n + ",", 0) == 0 ||
             (l.rfind("{\"error\":", 0) == 0 && l.size() > suffix.size() &&
              l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0);
    });
  }
  // Where the line `needle` stands in the output; -1 when absent.
  int position(const std::string& needle) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // Connects to subnet "lab", answering the host's signature; the web
  // member's overlay address.
  std::string connect() {
    send(std::string(R"({"id":1,"cmd":"connect","did":")") + kDID + R"(","subnet":"lab"})");
    const std::string sign =
        next([](const std::string& l) { return l.find("\"sign\"") != l.npos; });
    auto ev = base::json::parse(sign);
    EXPECT_TRUE(ev.ok()) << sign;
    const std::string signId(ev->member("sign")->raw());
    send(R"({"id":900,"cmd":"signed","sign":)" + signId + R"(,"proof":"p","grant":"g"})");
    const std::string connected = reply(1);
    auto r = base::json::parse(connected);
    EXPECT_TRUE(r.ok()) << connected;
    const base::json::Value* peers = r->member("result")->member("peers");
    EXPECT_TRUE(peers && peers->items().size() == 1) << connected;
    return peers->items()[0].member("address")->string();
  }

  std::string url(const std::string& path = "/", std::uint16_t port = 0) {
    return "http://web.lab.mesh.example:" + std::to_string(port ? port : web_.port()) + path;
  }

  base::Runtime rt_{2};
  tools::ControlServer control_{0, {}};
  httptest::Server web_{rt_.executor()};
  std::shared_ptr<LoopbackNode> node_ = std::make_shared<LoopbackNode>();
  std::shared_ptr<Session> s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(HttpCommands, WithoutAConnectionNothingIsLookedAt) {
  send(R"({"id":2,"cmd":"fetch","url":"https://bad"})");
  EXPECT_EQ(reply(2), R"({"error":{"code":"not_connected"},"id":2})");
  send(R"({"id":3,"cmd":"stream","url":"http://web.lab.mesh.example/","length":-1})");
  EXPECT_EQ(reply(3), R"({"error":{"code":"not_connected"},"id":3})");
  send(R"({"id":4,"cmd":"write","target":3,"bytes":"AA"})");
  EXPECT_EQ(reply(4), R"({"error":{"code":"bad_request","detail":"target"},"id":4})");
}

TEST_F(HttpCommands, FetchReachesAMemberByNameOrAddress) {
  const std::string address = connect();
  web_.set(Act::Answer, httptest::response("hello", "Set-Cookie: a\r\nset-cookie: b\r\n"));
  const std::string want =
      R"({"body":"aGVsbG8","headers":{"content-length":"5","set-cookie":"a, b"},"status":200}})";
  send(R"({"id":2,"cmd":"fetch","url":")" + url("/x?y=1") + R"(","headers":{"x-a":"1"}})");
  EXPECT_EQ(reply(2), R"({"id":2,"result":)" + want);
  EXPECT_EQ(web_.lastRequest()["X-A"], "1");
  EXPECT_EQ(web_.lastRequest().target(), "/x?y=1");
  send(R"({"id":3,"cmd":"fetch","method":"POST","body":"Ym9keQ","url":"http://)" + address + ":" +
       std::to_string(web_.port()) + R"(/"})");
  EXPECT_EQ(reply(3), R"({"id":3,"result":)" + want);
  EXPECT_EQ(web_.lastRequest().body(), "body");
  const std::string dialed = address + ":" + std::to_string(web_.port());
  EXPECT_EQ(node_->dialed(), std::vector<std::string>{dialed});  // one kept connection

  // Nothing listens on port 1: the client's error text is the detail.
  send(R"({"id":4,"cmd":"fetch","url":")" + url("/", 1) + "\"}");
  EXPECT_EQ(reply(4),
            R"({"error":{"code":"fetch_failed","detail":"dial: Connection refused"},"id":4})");
}

TEST_F(HttpCommands, RequestsAreCheckedInOrder) {
  connect();
  const std::string big = base::encodeBase64URL(std::vector<std::uint8_t>(HttpPeer::kMaxBody + 1));
  struct Case {
    std::string members;
    std::string error;
  };
  const std::string u = "\"url\":\"" + url() + "\"";
  const Case cases[] = {
      {R"("cmd":"fetch","url":"https://web.lab.mesh.example/")", R"("bad_request","detail":"url")"},
      {R"("cmd":"fetch","url":"http://u@web.lab.mesh.example/")",
       R"("bad_request","detail":"url")"},
      {R"("cmd":"fetch","url":"http://web.lab.mesh.example/#f")",
       R"("bad_request","detail":"url")"},
      {R"("cmd":"fetch","url":"http://web.lab.mesh.example:0/")",
       R"("bad_request","detail":"url")"},
      {R"("cmd":"stream","url":"http://web.lab.mesh.example:0/")",
       R"("bad_request","detail":"url")"},
      {R"("cmd":"fetch","headers":{"HOST":"x"},)" + u, R"("bad_request","detail":"headers")"},
      {R"("cmd":"stream","headers":{"a":1},)" + u, R"("bad_request","detail":"headers")"},
      {R"("cmd":"fetch","body":"!!",)" + u, R"("bad_request","detail":"body")"},
      {R"("cmd":"fetch","body":5,)" + u, R"("bad_request","detail":"body")"},
      {R"("cmd":"fetch","body":")" + big + "\"," + u, R"("too_large")"},
      {R"("cmd":"stream","length":-1,)" + u, R"("bad_request","detail":"length")"},
      {R"("cmd":"stream","length":"5",)" + u, R"("bad_request","detail":"length")"},
      {R"("cmd":"stream","length":1.5,)" + u, R"("bad_request","detail":"length")"},
      {R"("cmd":"fetch","url":"http://nobody.lab.mesh.example/")", R"("name_not_found")"},
      {R"("cmd":"stream","url":"http://10.99.0.1/")", R"("name_not_found")"},
      {R"("cmd":"fetch","method":"BAD METHOD",)" + u, R"("bad_request","detail":"url")"},
  };
  int id = 10;
  for (const auto& c : cases) {
    send("{\"id\":" + std::to_string(id) + "," + c.members + "}");
    EXPECT_EQ(reply(id), R"({"error":{"code":)" + c.error + R"(},"id":)" + std::to_string(id) + "}")
        << c.members.substr(0, 120);
    ++id;
  }
  EXPECT_EQ(web_.accepted(), 0);
}

// A response framed without end is a failed exchange, not one too large.
TEST_F(HttpCommands, AResponseWithoutEndFailsTheCommand) {
  connect();
  const std::string error =
      R"({"code":"fetch_failed","detail":"read response body: chunk header or trailer over )" +
      std::to_string(HttpPeer::kReadAhead) + R"( bytes"})";
  struct Case {
    const char* cmd;
    Act act;
  };
  int id = 50;
  for (const Case c :
       {Case{"fetch", Act::EndlessChunkExtension}, Case{"stream", Act::EndlessTrailer}}) {
    web_.set(c.act);
    const std::string n = std::to_string(id++);
    send(R"({"id":)" + n + R"(,"cmd":")" + c.cmd + R"(","url":")" + url() + "\"}");
    EXPECT_EQ(reply(std::stoi(n)), R"({"error":)" + error + R"(,"id":)" + n + "}") << c.cmd;
  }
}

TEST_F(HttpCommands, StreamTakesItsBodyFromWrites) {
  connect();
  web_.set(Act::Echo);
  send(R"({"id":10,"cmd":"stream","method":"PUT","length":10,"url":")" + url() + "\"}");
  send(R"({"id":11,"cmd":"write","target":10,"bytes":"aGVsbG8gbWVzaCE"})");  // 11 bytes
  EXPECT_EQ(reply(11), R"({"error":{"code":"bad_request","detail":"bytes"},"id":11})");
  send(R"({"id":12,"cmd":"write","target":10,"bytes":"aGVsbG8g"})");  // 6 bytes
  EXPECT_EQ(reply(12), R"({"id":12,"result":{}})");
  int id = 130;
  for (const char* bad : {R"("bytes":"")", R"("bytes":"!!")", R"("bytes":7)"}) {
    const std::string n = std::to_string(id++);
    send(R"({"id":)" + n + R"(,"cmd":"write","target":10,)" + bad + "}");
    EXPECT_EQ(reply(std::stoi(n)),
              R"({"error":{"code":"bad_request","detail":"bytes"},"id":)" + n + "}")
        << bad;
  }
  send(R"({"id":14,"cmd":"write","target":10,"bytes":"bWVzaA"})");  // the last 4 bytes
  EXPECT_EQ(reply(14), R"({"id":14,"result":{}})");
  send(R"({"id":15,"cmd":"write","target":10,"bytes":"eA"})");
  EXPECT_EQ(reply(15), R"({"error":{"code":"bad_request","detail":"target"},"id":15})");

  EXPECT_EQ(reply(10), R"({"id":10,"result":{}})");
  const int head = position(
      R"({"event":"head","headers":{"transfer-encoding":"chunked"},"id":10,"status":200})");
  const int chunk = position(R"({"bytes":"aGVsbG8gbWVzaA","event":"chunk","id":10})");
  const int done = position(R"({"id":10,"result":{}})");
  EXPECT_GE(head, 0);
  EXPECT_LT(head, chunk);
  EXPECT_LT(chunk, done);
  EXPECT_EQ(web_.lastRequest()[httptest::http::field::content_length], "10");
}

TEST_F(HttpCommands, CancelEndsAStreamAndItsPendingWrite) {
  connect();
  send(R"({"id":20,"cmd":"stream","length":10,"url":")" + url("/", kHangPort) + "\"}");
  send(R"({"id":21,"cmd":"write","target":20,"bytes":"aGVsbG8"})");
  send(R"({"id":22,"cmd":"write","target":20,"bytes":"aGVsbG8"})");
  EXPECT_EQ(reply(22), R"({"error":{"code":"bad_request","detail":"target"},"id":22})");
  send(R"({"id":23,"cmd":"cancel","target":21})");
  EXPECT_EQ(reply(23), R"({"error":{"code":"bad_request","detail":"target"},"id":23})");
  send(R"({"id":24,"cmd":"cancel","target":24})");
  EXPECT_EQ(reply(24), R"({"error":{"code":"bad_request","detail":"target"},"id":24})");
  send(R"({"id":25,"cmd":"cancel","target":20})");
  EXPECT_EQ(reply(25), R"({"id":25,"result":{}})");
  EXPECT_EQ(reply(21), R"({"error":{"code":"cancelled"},"id":21})");
  EXPECT_EQ(reply(20), R"({"error":{"code":"cancelled"},"id":20})");
  // The flow is gone with its stream.
  send(R"({"id":26,"cmd":"write","target":20,"bytes":"aGVsbG8"})");
  EXPECT_EQ(reply(26), R"({"error":{"code":"bad_request","detail":"target"},"id":26})");
}

TEST_F(HttpCommands, AtMostSixteenStreams) {
  connect();
  web_.set(Act::Silent);
  for (int id = 100; id < 116; ++id) {
    send("{\"id\":" + std::to_string(id) + R"(,"cmd":"stream","url":")" + url() + "\"}");
  }
  send(R"({"id":116,"cmd":"stream","url":")" + url() + "\"}");
  EXPECT_EQ(reply(116), R"({"error":{"code":"too_many"},"id":116})");
  send(R"({"id":117,"cmd":"cancel","target":100})");
  EXPECT_EQ(reply(100), R"({"error":{"code":"cancelled"},"id":100})");
  web_.set(Act::Answer, httptest::response("ok"));
  send(R"({"id":118,"cmd":"stream","url":")" + url() + "\"}");
  EXPECT_EQ(reply(118), R"({"id":118,"result":{}})");
  EXPECT_GE(position(R"({"bytes":"b2s","event":"chunk","id":118})"), 0);
}

TEST_F(HttpCommands, TeardownAnswersRunningExchangesNotConnected) {
  connect();
  web_.set(Act::Silent);
  send(R"({"id":30,"cmd":"fetch","url":")" + url() + "\"}");
  send(R"({"id":31,"cmd":"stream","url":")" + url() + "\"}");
  ASSERT_TRUE(basetest::eventually([&] { return web_.accepted() == 2; }));
  send(R"({"id":32,"cmd":"disconnect"})");
  EXPECT_EQ(reply(30), R"({"error":{"code":"not_connected"},"id":30})");
  EXPECT_EQ(reply(31), R"({"error":{"code":"not_connected"},"id":31})");
  EXPECT_EQ(reply(32), R"({"id":32,"result":{"phase":"idle"}})");
}

TEST_F(HttpCommands, AMovedMemberEndsItsExchanges) {
  const std::string old = connect();
  web_.set(Act::Silent);
  send(R"({"id":40,"cmd":"fetch","url":")" + url() + "\"}");
  ASSERT_TRUE(basetest::eventually([&] { return web_.accepted() == 1; }));

  // While the new address waits for the device, the member's entry is closed.
  const int before = node_->sets();
  node_->hold(true);
  admin(R"({"op":"move","subnet":"lab","key":")" + keyOf(9) + "\"}");
  ASSERT_TRUE(basetest::eventually([&] { return node_->sets() > before; }));
  EXPECT_EQ(reply(40), R"({"error":{"code":"fetch_failed","detail":"peers_changed"},"id":40})");
  send(R"({"id":41,"cmd":"fetch","url":")" + url() + "\"}");
  EXPECT_EQ(reply(41), R"({"error":{"code":"fetch_failed","detail":"peers_pending"},"id":41})");

  // Once applied, a new entry dials the new address.
  web_.set(Act::Answer, httptest::response("moved"));
  node_->hold(false);
  ASSERT_NE(next([&](const std::string& l) {
              return l.find(R"("event":"state")") != l.npos && l.find(R"("peers")") != l.npos &&
                     l.find(old) == l.npos;
            }),
            "");
  send(R"({"id":42,"cmd":"fetch","url":")" + url() + "\"}");
  EXPECT_EQ(reply(42), R"({"id":42,"result":{"body":"bW92ZWQ","headers":{"content-length":"5"},)"
                       R"("status":200}})");
  const auto dialed = node_->dialed();
  ASSERT_EQ(dialed.size(), 2u);
  EXPECT_EQ(dialed[0].rfind(old + ":", 0), 0u);
  EXPECT_EQ(dialed[1].find(old + ":"), std::string::npos);
}

}  // namespace
}  // namespace session
