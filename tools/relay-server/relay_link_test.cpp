// The relay link against the relay server on 127.0.0.1: admission and
// refusals, frames between two nodes that reach each other only through the
// relay, losses, counters, the relay UDP path and STUN.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/testing/async.h"
#include "engine/crypto.h"
#include "engine/path_bind.h"
#include "engine/ws_relay_link.h"
#include "relay_server.h"
#include "wg/device.h"
#include "wg/testing/helpers.h"
#include "wg/testing/memory_tun.h"
#include "wg/uapi.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// The server gets this same secret in SetUp, so tickets signed with any other are refused.
constexpr char kSecret[] = "lab secret";

using basetest::eventually;

// A lab ticket for `key`, signed with `secret`, inside a relay hello.
std::string hello(const Key& key, std::string_view version = "relay/3",
                  std::int64_t lifetime = 3600, std::string_view secret = kSecret) {
  // A negative lifetime gives a ticket that has already expired: -10 means ten seconds ago.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             lifetime;
  // The signature covers these exact bytes, so the same string is put into the hello below;
  // building the body a second time with other spacing or order would no longer match.
  std::string body = R"({"subnet":"lab","key":")" + base::encodeBase64URL(key) + R"(","exp":)" +
                     std::to_string(exp) + "}";
  auto sig =
      hmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
                 std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return R"({"v":")" + std::string(version) + R"(","ticket":{"body":)" + body + R"(,"sig":")" +
         base::encodeBase64URL(sig) + "\"}}";
}

// One relay client with its keys. make fills in the link and bind, withDevice the tunnel and
// device; tests that need no WireGuard traffic leave the last two null.
struct Node {
  Key priv = wg::generatePrivateKey();
  Key pub = wg::publicKey(priv);
  std::shared_ptr<WsRelayLink> link;
  std::shared_ptr<PathBind> bind;
  std::shared_ptr<wgtest::MemoryTun> tun;
  std::shared_ptr<wg::Device> device;
  std::array<std::uint8_t, 4> address{};
  struct Losses {
    std::mutex mu;
    std::vector<std::string> reasons;
  };
  // Shared with the link's callback, which may run on a runtime thread while the test reads, hence
  // the mutex and the separate ownership.
  std::shared_ptr<Losses> lost = std::make_shared<Losses>();
  // Returns a copy taken under the lock, so a test can compare it while further losses come in.
  std::vector<std::string> reasons() {
    std::lock_guard lock(lost->mu);
    return lost->reasons;
  }
};

class RelayTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose both ports, so tests don't collide with each other or with a
  // running relay.
  void SetUp() override {
    relay::Options options;
    options.secret = kSecret;
    auto s =
        relay::Server::create(rt_.executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0),
                              ip::udp::endpoint(ip::make_address("127.0.0.1"), 0), options);
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
  }
  // The clients go before the server. Nodes that a test never made have null pointers and are
  // skipped.
  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (n->bind) n->bind->stop();
      if (n->device) n->device->close();
    }
    server_->stop();
    // Let the closed connections' tasks finish before the runtime goes away.
    std::this_thread::sleep_for(200ms);
  }

  // A node with its link and bind; with `discovery`, its own candidates are
  // none, so only STUN can name its address.
  void make(Node& n, bool discovery) {
    n.link = std::make_shared<WsRelayLink>(rt_.executor());
    // Captures the shared list and not the node, so a late report never touches a destroyed Node.
    n.link->setOnLost([l = n.lost](std::string reason) {
      std::lock_guard lock(l->mu);
      l->reasons.push_back(std::move(reason));
    });
    std::optional<Paths> paths;
    // Without this the paths stay unset and the node has only the relay; an empty Paths is enough
    // to turn discovery on.
    if (discovery) paths = Paths{};
    n.bind = PathBind::create(rt_.executor(), n.link, paths, std::nullopt, base::Clocks{},
                              [](const Network&, std::uint16_t) { return std::vector<Addr>{}; });
  }
  // A device on the node's bind, with `other` as its peer, or with no peer
  // (then the device sends nothing of its own, but runs the bind's receive
  // functions).
  void withDevice(Node& n, const Node* other, std::uint8_t last) {
    // The other node's configuration reads this address, so it must be known before that node's
    // own withDevice call.
    n.address = {10, 0, 0, last};
    n.tun = std::make_shared<wgtest::MemoryTun>(rt_.executor(), wg::kDefaultMtu);
    n.device = wg::Device::create(rt_.executor(), n.tun, n.bind, wg::silentLogger());
    n.device->setRoaming(false);
    std::string config = "private_key=" + wg::hexKey(n.priv) + "\n";
    if (other) {
      config += "public_key=" + wg::hexKey(other->pub) +
                "\nendpoint=" + base::encodeBase64URL(other->pub) + "\nallowed_ip=10.0.0." +
                std::to_string(other->address[3]) + "/32\n";
    }
    ASSERT_FALSE(n.device->ipcSet(config));
    ASSERT_FALSE(n.device->up());
    // The bind gets the same private key and peer as the device, or an empty peer list when there
    // is none.
    n.bind->setKeys(n.priv, other ? std::vector<Key>{other->pub} : std::vector<Key>{});
  }
  // Runs the coroutine on the runtime and blocks for its result. An Error that converts to false
  // means success, which is why the tests assert false on it.
  base::Error connect(Node& n, std::string helloText, std::string stun = "") {
    return basetest::runOn(
        rt_.executor(),
        n.bind->connect(base::Context::background(), server_->url(), stun, std::move(helloText)));
  }
  base::Error send(Node& from, const Key& to, std::vector<std::uint8_t> d) {
    // The bind sends batches, so the single datagram is wrapped as a batch of one; `d` is a
    // parameter and lives until the send is over.
    std::span<const std::uint8_t> one(d);
    wg::EndpointPtr ep = std::make_shared<RelayEndpoint>(to);  // outlives the send
    return basetest::runOn(rt_.executor(), from.bind->send(std::span(&one, 1), ep));
  }
  // Injects a packet at one tunnel and reads the other until the payload shows up, passing over
  // different packets. The five seconds apply to each wait, not to the whole call.
  bool deliver(Node& from, Node& to, std::string_view payload) {
    from.tun->inject(wgtest::udpPacket(from.address, to.address, 1000, 2000, payload));
    for (;;) {
      auto got = to.tun->take(5s);
      if (!got) return false;
      if (wgtest::udpPayload(*got) == payload) return true;
    }
  }

  // Declared before the server and the nodes, so it is destroyed after the objects that use its
  // executor.
  base::Runtime rt_{2};
  std::shared_ptr<relay::Server> server_;
  Node a_, b_;
};

TEST_F(RelayTest, TwoDevicesReachEachOtherOnlyThroughTheRelay) {
  make(a_, false);
  make(b_, false);
  // Set by hand because a's device is configured first and needs b's address for its allowed_ip.
  b_.address = {10, 0, 0, 2};
  withDevice(a_, &b_, 1);
  withDevice(b_, &a_, 2);
  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  ASSERT_FALSE(connect(b_, hello(b_.pub)));
  EXPECT_TRUE(a_.link->connected());
  // The first packet makes a start the handshake, so this also covers the initiation and response
  // passing through the relay.
  EXPECT_TRUE(deliver(a_, b_, "through the relay"));
  EXPECT_TRUE(deliver(b_, a_, "and back"));
  EXPECT_GE(server_->counts().wsFrames, 4u);  // initiation, response, two data messages
  auto stats = base::json::parse(a_.bind->stats());
  ASSERT_TRUE(stats);
  // Node a sends the initiation and one data message and receives the response and one data
  // message, so two each way is the least possible.
  EXPECT_GE(*base::json::toUint64(*stats->field("sent")->field("frames")), 2u);
  EXPECT_GE(*base::json::toUint64(*stats->field("received")->field("frames")), 2u);
}

TEST_F(RelayTest, CountsWhatTheBindHandsOver) {
  make(a_, false);
  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  // Node b never connects: the counters show what the bind passed on, whether or not the frame
  // reached anyone. 100 + 200 gives the 300 bytes expected below.
  ASSERT_FALSE(send(a_, b_.pub, std::vector<std::uint8_t>(100, 4)));
  ASSERT_FALSE(send(a_, b_.pub, std::vector<std::uint8_t>(200, 4)));
  EXPECT_EQ(a_.bind->stats(),
            R"({"sent":{"frames":2,"bytes":300},"received":{"frames":0,"bytes":0}})");
  // The limit from both sides: 65535 bytes is the largest packet accepted, and one more is refused
  // with an error that names the size.
  EXPECT_FALSE(send(a_, b_.pub, std::vector<std::uint8_t>(65535, 4)));
  EXPECT_EQ(send(a_, b_.pub, std::vector<std::uint8_t>(65536, 4)).text(),
            "brisel: packet of 65536 bytes exceeds the relay frame");
}

TEST_F(RelayTest, RefusalsCarryTheAnswer) {
  make(a_, false);
  struct {
    const char* name;
    std::string hello;
    std::string prefix;
  } cases[] = {
      {"other version", hello(a_.pub, "relay/2"), "brisel: relay refused: "},
      {"bad signature", hello(a_.pub, "relay/3", 3600, "other secret"), "brisel: relay refused: "},
      {"expired ticket", hello(a_.pub, "relay/3", -10), "brisel: relay refused: "},
      {"hello not JSON", "hello", "brisel: relay refused: "},
  };
  // Each hello has a single defect, so each refusal has one cause. The same node is used
  // throughout, which also shows that a refusal doesn't prevent the next dial.
  for (const auto& c : cases) {
    base::Error err = connect(a_, c.hello);
    ASSERT_TRUE(err) << c.name;
    // rfind with position 0 matches only at the start, so this checks the prefix; the next check
    // wants the relay's own JSON answer in the text.
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find("\"error\""), std::string::npos) << c.name << ": " << err.text();
    EXPECT_FALSE(a_.link->connected());
  }
  // No refused dial may leave a half-open link behind, so sending fails locally.
  EXPECT_EQ(send(a_, b_.pub, {4}).text(), "brisel: relay link not connected");

  // With nobody listening, the failure comes before any answer and must be reported as a
  // connection error, not as a refusal.
  server_->stop();
  base::Error err = connect(a_, hello(a_.pub));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("brisel: relay connection: ", 0), 0u) << err.text();
}

TEST_F(RelayTest, ReportsLossesButNotReplacementsOfItsOwn) {
  make(a_, false);
  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  ASSERT_FALSE(connect(a_, hello(a_.pub)));  // replaces its own connection
  // The absence of a report can't be waited for, so a wrong one gets time to arrive before the
  // check.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a_.reasons().empty());
  EXPECT_TRUE(a_.link->connected());

  server_->replace(a_.pub);  // as when another connection of this node took over
  ASSERT_TRUE(eventually([&] { return !a_.reasons().empty(); }));
  EXPECT_EQ(a_.reasons(), std::vector<std::string>{"replaced"});
  EXPECT_FALSE(a_.link->connected());

  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  // The server must list the node before the drop, or there would be no connection for it to
  // close.
  ASSERT_TRUE(eventually([&] { return server_->connected(a_.pub); }));
  server_->drop(a_.pub);
  ASSERT_TRUE(eventually([&] { return a_.reasons().size() == 2; }));
  // A connection that is closed without being replaced is reported with an empty reason.
  EXPECT_EQ(a_.reasons()[1], "");

  // Stopping is final: the next connect fails with its own error, even though the server is still
  // running.
  a_.bind->stop();
  EXPECT_EQ(connect(a_, hello(a_.pub)).text(), "brisel: relay link stopped");
}

// A redial dials again with the last successful connect's hello, replacing
// the connection without a loss; a refused connect in between changes
// nothing of it.
TEST_F(RelayTest, RedialsWithTheLastSuccessfulConnectsArguments) {
  make(a_, false);
  auto redial = [&] { return basetest::runOn(rt_.executor(), a_.link->redial()); };
  EXPECT_EQ(redial().text(), "brisel: relay link never connected");
  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  ASSERT_TRUE(connect(a_, hello(a_.pub, "relay/3", -10)));  // an expired ticket: refused
  ASSERT_FALSE(redial());
  EXPECT_TRUE(a_.link->connected());
  auto state = base::json::parse(server_->admin(R"({"op":"state"})"));
  ASSERT_TRUE(state);
  int admitted = 0;
  for (const auto& e : state->field("log")->items()) {
    admitted += base::json::text(e.field("what")) == std::optional<std::string>("admitted");
  }
  EXPECT_EQ(admitted, 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a_.reasons().empty());
}

// A redial that fails ends the connection it was to replace, since that
// may be dead without knowing it: the loss is reported so the owner retries.
TEST_F(RelayTest, AFailedRedialEndsTheConnectionItWasToReplace) {
  make(a_, false);
  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  const std::string a = base::encodeBase64URL(a_.pub);
  EXPECT_EQ(server_->admin(R"({"op":"refuse","count":1,"code":"busy","key":")" + a + "\"}"),
            R"({"ok":true})");
  EXPECT_TRUE(basetest::runOn(rt_.executor(), a_.link->redial()));
  ASSERT_TRUE(eventually([&] { return a_.reasons().size() == 1; }));
  EXPECT_EQ(a_.reasons()[0], "");
  EXPECT_FALSE(a_.link->connected());
}

// A relay in front of the server that passes a WebSocket upgrade both ways
// but holds what follows it each way (the node's hello, the relay's answer)
// until that way is released.
class HeldHello {
 public:
  HeldHello(asio::any_io_executor ex, std::uint16_t serverPort)
      : acceptor_(ex, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)),
        server_(ip::make_address("127.0.0.1"), serverPort) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  bool holdingHello() const { return hello_->holding; }
  void releaseHello() { hello_->released.raise(); }
  void releaseAnswer() { answer_->released.raise(); }

 private:
  using Socket = std::shared_ptr<ip::tcp::socket>;
  struct Gate {
    base::Event released;
    std::atomic<bool> holding{false};
  };
  // The pipes keep what they use: the test may end before they do.
  asio::awaitable<void> serve() {
    const auto ex = acceptor_.get_executor();
    const ip::tcp::endpoint server = server_;
    auto hello = hello_;
    auto answer = answer_;
    auto [aec, accepted] = co_await acceptor_.async_accept(base::use_nothrow);
    if (aec) co_return;
    auto node = std::make_shared<ip::tcp::socket>(std::move(accepted));
    auto relay = std::make_shared<ip::tcp::socket>(ex);
    auto [cec] = co_await relay->async_connect(server, base::use_nothrow);
    if (cec) co_return;
    asio::co_spawn(ex, pipe(relay, node, answer), asio::detached);
    auto up = pipe(node, relay, hello);
    co_await std::move(up);
  }
  // Copies `from` to `to`, holding what follows the HTTP head until `gate` opens.
  static asio::awaitable<void> pipe(Socket from, Socket to, std::shared_ptr<Gate> gate) {
    std::string head;
    bool headSent = false;
    std::array<char, 4096> buffer;
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), base::use_nothrow);
      if (rec) break;
      std::string chunk(buffer.data(), n);
      if (!headSent) {
        head += chunk;
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        chunk = head.substr(end + 4);
        head.resize(end + 4);
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(head), base::use_nothrow);
        if (wec) break;
        headSent = true;
        if (chunk.empty()) continue;
      }
      if (!gate->released.raised()) {
        gate->holding = true;
        auto waiting = gate->released.wait();
        co_await std::move(waiting);
      }
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(chunk), base::use_nothrow);
      if (wec) break;
    }
    boost::system::error_code ec;
    to->shutdown(ip::tcp::socket::shutdown_send, ec);
  }

  ip::tcp::acceptor acceptor_;
  ip::tcp::endpoint server_;
  std::shared_ptr<Gate> hello_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> answer_ = std::make_shared<Gate>();
};

// Connects that overlap (a redial after a network change, another when STUN
// then sees the node elsewhere) take turns: the relay keeps one connection
// per node, so a connect admitted after a later one that finished first
// would replace it, and the link would report its own replacement as a loss.
TEST_F(RelayTest, OverlappingConnectsTakeTurnsAndReplaceNothingOfTheirOwn) {
  make(a_, false);
  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  const std::string url = server_->url();  // ws://127.0.0.1:port/
  const auto port = std::stoi(url.substr(url.rfind(':') + 1));
  HeldHello held(rt_.executor(), static_cast<std::uint16_t>(port));
  auto slow = asio::co_spawn(
      rt_.executor(), a_.bind->connect(base::Context::background(), held.url(), "", hello(a_.pub)),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return held.holdingHello(); }));
  auto quick = asio::co_spawn(
      rt_.executor(),
      a_.bind->connect(base::Context::background(), server_->url(), "", hello(a_.pub)),
      asio::use_future);
  // Without turns the second connect is done by now, and the first one's
  // admission then replaces it while the first waits for its answer.
  std::this_thread::sleep_for(200ms);
  held.releaseHello();
  std::this_thread::sleep_for(200ms);
  held.releaseAnswer();
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(slow.get());
  EXPECT_FALSE(quick.get());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a_.reasons(), std::vector<std::string>{});
  EXPECT_TRUE(a_.link->connected());
  EXPECT_TRUE(server_->connected(a_.pub));
}

// The admin channel's refusals count down per node, and the log keeps what
// happened to whom in order.
TEST_F(RelayTest, AdminRefusesTheNextDialsOfOneNodeAndLogsThem) {
  make(a_, false);
  make(b_, false);
  const std::string a = base::encodeBase64URL(a_.pub);
  EXPECT_EQ(server_->admin(R"({"op":"refuse","count":2,"code":"busy","key":")" + a + "\"}"),
            R"({"ok":true})");
  // Two dials use up the count of 2, so a's third dial below, with the same kind of hello, is
  // admitted.
  for (int i = 0; i < 2; ++i) {
    base::Error err = connect(a_, hello(a_.pub));
    EXPECT_NE(err.text().find(R"("code":"busy")"), std::string::npos) << i << ": " << err.text();
  }
  ASSERT_FALSE(connect(b_, hello(b_.pub))) << "refusals of one node leave the others alone";
  ASSERT_FALSE(connect(a_, hello(a_.pub)));
  EXPECT_EQ(server_->admin(R"({"op":"drop","key":")" + a + "\"}"), R"({"ok":true})");
  // Waiting for the client to notice the loss makes sure the drop is complete before the log is
  // read.
  ASSERT_TRUE(eventually([&] { return a_.reasons().size() == 1; }));

  auto state = base::json::parse(server_->admin(R"({"op":"state"})"));
  ASSERT_TRUE(state);
  std::vector<std::string> seen;
  // Starts below zero so a first entry at 0 ms passes; after that, times may be equal but not go
  // back.
  std::int64_t last = -1;
  for (const auto& e : state->field("log")->items()) {
    // Only two nodes dial here, so any key that isn't a's is taken as b's.
    const std::string who = e.field("key")->string() == a ? "a " : "b ";
    seen.push_back(who + e.field("what")->string());
    const std::int64_t ms = base::json::toInt64(*e.field("ms")).value();
    EXPECT_GE(ms, last);
    last = ms;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a refused", "a refused", "b admitted", "a admitted",
                                            "a dropped"}));
  // Faulty commands with their exact answers. "AA" is valid base64 but decodes to a single byte,
  // too short for a key. The last command is cut off in the middle of a string, so it fails to
  // parse and gets the same answer as a value that isn't an object.
  const struct {
    const char* command;
    const char* error;
  } bad[] = {
      {"[]", "not an object"},
      {R"({"op":"drop"})", "key needed"},
      {R"({"op":"drop","key":"AA"})", "bad key"},
      {R"({"op":"refuse","count":0})", "bad count"},
      {R"({"op":"nope","key":")", "not an object"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(server_->admin(c.command), std::string(R"({"error":")") + c.error + "\"}")
        << c.command;
  }
}

// The same commands as HTTP POST /admin on the WebSocket port; anything
// else that is no WebSocket upgrade gets 404.
TEST_F(RelayTest, AdminCommandsOverHttp) {
  // Sends raw HTTP and reads until the server closes the connection, when end of file sets `ec`
  // and ends the loop. A server that kept the connection open would make this hang.
  auto exchange = [&](const std::string& request) {
    boost::asio::io_context io;
    ip::tcp::socket sock(io);
    const std::string url = server_->url();  // ws://127.0.0.1:PORT/
    // The number conversion stops at the slash after the port, so it needn't be cut off.
    const auto port = std::stoi(url.substr(url.rfind(':') + 1));
    sock.connect({ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::asio::write(sock, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) answer.append(buf, sock.read_some(boost::asio::buffer(buf), ec));
    return answer;
  };
  // Without a key the refusal isn't tied to one node and meets whichever dials next.
  const std::string body = R"({"op":"refuse","count":1})";
  const std::string ok = exchange("POST /admin HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("\r\n\r\n{\"ok\":true}"), std::string::npos) << ok;
  make(a_, false);
  // The ticket is valid, so only the refusal set above can make this dial fail.
  EXPECT_TRUE(connect(a_, hello(a_.pub))) << "the refusal set over HTTP holds";
  const std::string other = exchange("GET /admin HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_EQ(other.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << other;
}

TEST_F(RelayTest, StunNamesThePathSocketsAddress) {
  make(a_, true);
  // The STUN answer arrives at the path socket, which is read only while a device runs the bind's
  // receive functions.
  withDevice(a_, nullptr, 1);
  ASSERT_FALSE(connect(a_, hello(a_.pub), server_->stunAddress()));
  auto stun = a_.link->stunAddr();
  ASSERT_TRUE(stun);
  // The discovery pass of the new connection asks first; then this exchange.
  ASSERT_TRUE(eventually([&] { return server_->counts().stunAnswers > 0; }));
  auto mine = basetest::runOn(rt_.executor(), a_.bind->stun(base::Context::background(), *stun));
  ASSERT_TRUE(mine);
  // The node has no candidates of its own, so this address can only come from the STUN answer,
  // which names the loopback source the server saw.
  EXPECT_EQ(mine->address().to_string(), "127.0.0.1");
  EXPECT_NE(mine->port(), 0);
  EXPECT_GT(server_->counts().stunAnswers, 0u);
}

TEST_F(RelayTest, SmallDatagramsTakeTheRelayUdpPathOnceItIsUp) {
  make(a_, true);  // the ticker brings the relay UDP path up
  make(b_, false);
  withDevice(a_, nullptr, 1);
  ASSERT_FALSE(connect(a_, hello(a_.pub), server_->stunAddress()));
  ASSERT_FALSE(connect(b_, hello(b_.pub)));
  // Until the UDP path is up, datagrams travel over the WebSocket, so each poll sends another one
  // until the server sees the first arrive by UDP.
  ASSERT_TRUE(eventually([&] {
    (void)send(a_, b_.pub, std::vector<std::uint8_t>(100, 4));
    return server_->counts().udpIn > 0;
  }));
  std::this_thread::sleep_for(200ms);  // the datagrams of the loop above have all arrived
  // The checks below compare with these counts, because the number of datagrams sent by the loop
  // varies from run to run.
  auto before = server_->counts();
  // The size limit from both sides: 1384 bytes still goes by UDP, 1385 takes the WebSocket.
  ASSERT_FALSE(send(a_, b_.pub, std::vector<std::uint8_t>(1384, 4)));
  ASSERT_TRUE(eventually([&] { return server_->counts().udpIn == before.udpIn + 1; }));
  ASSERT_FALSE(send(a_, b_.pub, std::vector<std::uint8_t>(1385, 4)));
  // Both reach the other node over its WebSocket; only the first came in by UDP.
  ASSERT_TRUE(eventually([&] { return server_->counts().wsFrames == before.wsFrames + 2; }));
  // Checked only after both datagrams were forwarded, so the larger one would already be counted
  // here if it had come by UDP.
  EXPECT_EQ(server_->counts().udpIn, before.udpIn + 1);
}

// The runtime ends right after stop(), before the connection's close (posted
// to the WebSocket's strand) has run: here its io_context is simply never run
// again. Its end must still free the WebSocket, and so end the connection,
// instead of leaving it held by the link's own tasks.
TEST_F(RelayTest, ARuntimeEndingBeforeTheCloseRunsStillEndsTheConnection) {
  std::optional<asio::io_context> io(std::in_place);
  auto link = std::make_shared<WsRelayLink>(io->get_executor());
  auto connect =
      link->connect(base::Context::background(), server_->url(), std::nullopt, hello(a_.pub));
  ASSERT_FALSE(basetest::runHere(*io, std::move(connect)));
  ASSERT_TRUE(eventually([&] { return server_->connected(a_.pub); }));
  io->poll();  // the reading and keep-alive tasks wait
  link->stop();
  const std::weak_ptr<WsRelayLink> watch = link;
  link.reset();
  io.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(eventually([&] { return !server_->connected(a_.pub); }, 5000ms))
      << "the relay still has the node's connection";
}

}  // namespace
}  // namespace engine
