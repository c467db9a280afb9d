// Engines on real parts: the user-space stack, our WireGuard device, the path
// bind and the relay link, with the relay server of tools/ on 127.0.0.1.
//
//   engine A (10.0.0.1) --relay server on 127.0.0.1 (WebSocket, UDP, STUN)-- engine B (10.0.0.2)
//             \______________ direct path on 127.0.0.1, with discovery ___________/
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/testing/async.h"
#include "engine/testing/texts.h"
#include "relay_server.h"
#include "wg/crypto.h"
#include "wg/testing/memory_tun.h"
#include "wg/uapi.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

using basetest::eventually;

// The datagrams a listenUDP handler was given.
struct Inbox {
  // One datagram as the test thread may read it later. The bytes are an owned string because the
  // span given to a handler is valid only during the call.
  struct Datagram {
    ip::address_v4 from;
    std::uint16_t port = 0;
    std::string bytes;
  };
  // Guards `got`, which the handler fills while the test thread searches it in waitFor().
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Datagram> got;

  Engine::DatagramFn handler() {
    return [this](ip::address_v4 from, std::uint16_t port, std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      got.push_back({from, port, std::string(b.begin(), b.end())});
      cv.notify_all();
    };
  }
  // Searches everything received so far, so a datagram that came in before the call counts as
  // well. The loop does not stop at the first match: if the same bytes came several times, the
  // latest copy is returned. Gives nullopt when `limit` passes without a match.
  std::optional<Datagram> waitFor(std::string_view bytes, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    std::optional<Datagram> found;
    cv.wait_for(lock, limit, [&] {
      for (const Datagram& d : got) {
        if (d.bytes == bytes) found = d;
      }
      return found.has_value();
    });
    return found;
  }
};

// One end of a tunnel. Tests also use it without an engine, purely as a peer with keys and an
// address.
struct Node {
  // Must stay declared before `pub`, whose initializer derives the public key from it.
  wg::Key priv = wg::generatePrivateKey();
  wg::Key pub = wg::publicKey(priv);
  ip::address_v4 address;
  std::shared_ptr<Engine> engine;
  // Atomic because the path callback set up in make() increments it while the test thread may be
  // reading it.
  std::atomic<int> pathChanges{0};
};

class EngineTest : public ::testing::Test {
 protected:
  // Engines close before the relay server stops, since closing includes the relay link's polite
  // close. A test that has already closed its engine can leave it in place, because a second
  // close() just returns; nodes whose engine was never made or was dropped are skipped.
  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (n->engine) run(n->engine->close());
    }
    if (server_) server_->stop();
  }

  // Lets a plain test body call the engine's coroutines: the operation runs on the fixture's
  // runtime and its result comes back here, with 30 seconds as the limit.
  template <class T>
  T run(asio::awaitable<T> op) {
    return basetest::runOn(rt_.executor(), std::move(op), 30s);
  }

  base::Result<std::shared_ptr<Engine>> create(Engine::Options options) {
    return Engine::create(base::Context::background(), rt_.executor(), std::move(options));
  }

  void make(Node& n, const char* address, bool discovery = false, bool tcp = false) {
    n.address = ip::make_address_v4(address);
    Engine::Options options;
    options.address = n.address;
    options.network = ip::make_network_v4("10.0.0.0/24");
    options.tcp = tcp;
    // Filling in `paths` is what switches discovery on. The callback keeps a reference to `n`, so
    // the node must stay where it is for as long as the engine may call it.
    if (discovery) options.paths = Paths{[&n] { ++n.pathChanges; }};
    auto e = create(options);
    ASSERT_TRUE(e) << e.error().text();
    n.engine = *e;
  }

  static std::string peerText(const Node& other) {
    return enginetest::peerText(other.pub, other.address);
  }
  // Sends a whole configuration: with replace_peers=true, `other` ends up as the only peer of
  // `self`, whatever was set before.
  static void configure(Node& self, const Node& other) {
    ASSERT_FALSE(self.engine->set("private_key=" + wg::hexKey(self.priv) +
                                  "\nreplace_peers=true\n" + peerText(other)));
  }

  // Both ports are 0, so the system picks free ones and the tests read them back through url() and
  // stunAddress(). Call this before joinRelay(), which dereferences `server_`.
  void startRelay() {
    auto s =
        relay::Server::create(rt_.executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0),
                              ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
  }
  // An unsigned lab ticket for `n`, an hour long.
  void joinRelay(Node& n, std::string stun = "") {
    // The same expiry goes into the hello text and to the engine, so the ticket and the engine's
    // idea of its end agree.
    auto exp = std::chrono::system_clock::now() + 1h;
    ASSERT_FALSE(run(n.engine->relay(base::Context::background(), server_->url(), stun,
                                     enginetest::labHello(n.pub, exp), exp)));
  }

  // Sends `bytes` from `from` to port 7000 of `to` until `inbox` has it.
  std::optional<Inbox::Datagram> exchange(Node& from, const Node& to, Inbox& inbox,
                                          const std::string& bytes) {
    // An owned buffer that outlives each send: sendUDP() takes only a view of the bytes, and run()
    // returns after the send has ended.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    // Repeats because a datagram may be lost or arrive late. The waits add up to at most 50 x 200
    // ms = 10 s. Since waitFor() also finds older datagrams, each exchange on one inbox needs
    // bytes of its own, or it would succeed on an earlier delivery.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // The first datagrams wait in the device for the handshake.
      EXPECT_FALSE(run(from.engine->sendUDP(to.address, 7000, data)));
      if (auto got = inbox.waitFor(bytes, 200ms)) return got;
    }
    return std::nullopt;
  }

  // The running count of frames this node has sent by the relay, read from the `sent.frames` field
  // of the stats JSON. Tests compare two readings to see whether traffic still used the relay.
  // Unparsable stats fail the test and count as 0.
  std::uint64_t relayedFrames(const Node& n) {
    auto stats = base::json::parse(n.engine->relayStats());
    EXPECT_TRUE(stats);
    return stats ? *base::json::toUint64(*stats->field("sent")->field("frames")) : 0;
  }

  // Declared first and so destroyed last, after the server and the nodes whose parts were made on
  // its executor.
  base::Runtime rt_{2};
  std::shared_ptr<relay::Server> server_;
  Node a_, b_;
};

// A system interface whose open() gives `openError` (closing itself, as the
// contract says), with `device` as its tunnel device (none unless a test
// gives one), and whose close() first calls `onClose`.
struct FakeInterface : sys::Interface {
  base::Error open(const base::Context&, ip::address_v4 address, int mtu,
                   std::optional<ip::network_v4> network) override {
    opened = std::to_string(mtu) + " " + address.to_string() + " " +
             (network ? network->to_string() : "-");
    if (openError) closed = true;
    return openError;
  }
  std::string name() const override { return "brisel"; }
  std::shared_ptr<wg::Tun> tun() override { return device; }
  void close() override {
    if (onClose) onClose();
    closed = true;
  }
  base::Error openError;
  std::shared_ptr<wg::Tun> device;
  std::function<void()> onClose;
  std::string opened;
  std::atomic<bool> closed{false};
};

// The executor of an io_context, except that a post made on the thread that
// the gate names waits, after it is queued, until the gate opens: it holds
// that thread just after the thread has woken a coroutine of this executor.
class GateExecutor {
 public:
  struct Gate {
    std::atomic<std::thread::id> held{};
    base::Event open;
  };

  GateExecutor(asio::io_context::executor_type inner, std::shared_ptr<Gate> gate)
      : inner_(inner), gate_(std::move(gate)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  GateExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F f) const {
    asio::require(inner_, asio::execution::blocking.never).execute(std::move(f));
    if (gate_->held.load() == std::this_thread::get_id()) gate_->open.blockingWaitFor(10s);
  }

  bool operator==(const GateExecutor& other) const noexcept {
    return inner_ == other.inner_ && gate_ == other.gate_;
  }
  bool operator!=(const GateExecutor& other) const noexcept { return !(*this == other); }

 private:
  asio::io_context::executor_type inner_;
  std::shared_ptr<Gate> gate_;
};

// Walks create() through a table. An empty `wantError` marks a case that must succeed; in the
// others the exact error text is checked, and `wantMtu` is not used.
TEST_F(EngineTest, CreateTakesTheDefaultMtuAndRefusesWhatItCannotMake) {
  Engine::Options options;
  options.address = ip::make_address_v4("10.0.0.1");
  const base::Error stepFailed = sys::stepError("address", base::Error("File exists"));
  struct {
    const char* name;
    int mtu;
    bool unspecified;
    bool system;
    base::Error openError;
    int wantMtu;
    std::string wantError;
  } cases[] = {
      {"MTU 0", 0, false, false, {}, Engine::kDefaultMtu, ""},
      {"MTU 1280", 1280, false, false, {}, 1280, ""},
      {"MTU too small", 100, false, false, {}, 0, "netstack: MTU 100 out of range"},
      {"no address", 0, true, false, {}, 0, "netstack: no address"},
      {"system interface whose open fails", 0, false, true, stepFailed, 0, "address: File exists"},
      {"system interface without a tunnel device",
       0,
       false,
       true,
       {},
       0,
       R"(brisel: system interface "brisel" has no tunnel device)"},
  };
  for (const auto& c : cases) {
    // `options` is shared by all cases, so each field a case can change is set again here;
    // otherwise the system interface of one case would leak into the next.
    options.mtu = c.mtu;
    options.address = ip::make_address_v4(c.unspecified ? "0.0.0.0" : "10.0.0.1");
    options.network = ip::make_network_v4("10.0.0.0/24");
    options.sys = nullptr;
    // Made even for netstack cases, where it is not handed over.
    auto sys = std::make_shared<FakeInterface>();
    sys->openError = c.openError;
    if (c.system) options.sys = sys;
    auto e = create(options);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error().text(), c.wantError) << c.name;
      // Checks both directions: an interface handed over must be closed after the failure, and one
      // that was not must be untouched.
      EXPECT_EQ(sys->closed, c.system) << c.name;
      if (c.system) {
        // Opened with the default MTU, the node's address and the subnet.
        EXPECT_EQ(sys->opened, "1352 10.0.0.1 10.0.0.0/24") << c.name;
      }
      if (c.openError) {
        // Unchanged: the step error stays findable.
        EXPECT_TRUE(e.error().as<sys::StepError>()) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(e) << c.name << ": " << e.error().text();
    EXPECT_EQ((*e)->mtu(), c.wantMtu) << c.name;
    EXPECT_EQ((*e)->interfaceName(), "") << c.name;
    // This engine is not held by a fixture node, so TearDown() would not close it.
    run((*e)->close());
  }
}

// stop() closes the system interface on a thread of its own and returns only
// once that thread is done: here the thread is held just after it has woken
// stop(), still inside the runtime's queue. Once stop() has returned, the
// caller may end the runtime, and neither the thread nor the interface may
// outlive it. stop() runs on an io_context of the test's, so that the test
// knows it waits before the thread wakes it.
TEST_F(EngineTest, StopReturnsOnlyOnceItsCloseThreadIsDone) {
  auto gate = std::make_shared<GateExecutor::Gate>();
  base::Event stopWaits;
  auto sys = std::make_shared<FakeInterface>();
  sys->device = std::make_shared<wgtest::MemoryTun>(rt_.executor(), Engine::kDefaultMtu);
  sys->onClose = [gate, stopWaits] {
    stopWaits.blockingWaitFor(10s);
    gate->held.store(std::this_thread::get_id());
  };
  const std::weak_ptr<FakeInterface> watch = sys;
  Engine::Options options;
  options.address = ip::make_address_v4("10.0.0.1");
  options.sys = std::move(sys);
  auto made = create(std::move(options));
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<Engine> engine = std::move(*made);

  asio::io_context stopper;
  auto work = asio::make_work_guard(stopper);
  const asio::any_io_executor gated(GateExecutor(stopper.get_executor(), gate));
  auto stopped = asio::co_spawn(gated, engine->stop(), asio::use_future);
  stopper.poll();  // stop() starts its close thread and waits for it
  stopWaits.raise();
  std::thread running([&] { stopper.run(); });
  EXPECT_TRUE(eventually([&] { return gate->held.load() != std::thread::id(); }))
      << "the interface was never closed";
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout)
      << "stop() returned while its close thread still ran";
  gate->open.raise();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  work.reset();
  running.join();
  stopped.get();
  run(engine->close());
  engine.reset();
  EXPECT_TRUE(watch.expired()) << "the interface outlived the engine";
}

// Applies two whole sets in a row and reads the device back, to show that the second replaces the
// first peer by peer: one kept and changed, one removed, one added.
TEST_F(EngineTest, SetReconcilesWholePeerSetsOnTheDevice) {
  make(a_, "10.0.0.1");
  Node b, c, d;
  b.address = ip::make_address_v4("10.0.0.2");
  c.address = ip::make_address_v4("10.0.0.3");
  d.address = ip::make_address_v4("10.0.0.4");
  std::string priv = "private_key=" + wg::hexKey(a_.priv) + "\nreplace_peers=true\n";
  ASSERT_FALSE(a_.engine->set(priv + peerText(b) + peerText(c)));

  // b stays with a new address, c goes, d comes; b's key in upper case.
  std::string upperB = wg::hexKey(b.pub);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& ch : upperB) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_FALSE(
      a_.engine->set(priv + "public_key=" + upperB + "\nallowed_ip=10.0.0.12/32\n" + peerText(d)));
  auto text = a_.engine->get();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NE(text->find("private_key=" + wg::hexKey(a_.priv)), std::string::npos);
  // No text given to set() in this test names a port, so the device reports one that was not
  // configured here.
  EXPECT_NE(text->find("listen_port=33073"), std::string::npos) << *text;
  EXPECT_EQ(text->find(wg::hexKey(c.pub)), std::string::npos) << *text;
  auto bAt = text->find("public_key=" + wg::hexKey(b.pub));
  auto dAt = text->find("public_key=" + wg::hexKey(d.pub));
  ASSERT_NE(bAt, std::string::npos) << *text;
  ASSERT_NE(dAt, std::string::npos) << *text;
  // Works whichever peer is listed first. If b precedes d, the length ends the section at d. If d
  // comes first, the unsigned subtraction wraps to a huge count, and substr() cuts that at the end
  // of the text, which is where b's section then ends.
  std::string bSection = text->substr(bAt, dAt - bAt);
  EXPECT_NE(bSection.find("allowed_ip=10.0.0.12/32"), std::string::npos) << bSection;
  // The second text gives b a new allowed_ip without a line telling the device to drop the old
  // one, so the old address disappears only through the engine's rewriting.
  EXPECT_EQ(bSection.find("allowed_ip=10.0.0.2/32"), std::string::npos) << bSection;
}

TEST_F(EngineTest, ARefusedTextLeavesTheDeviceAsItWas) {
  make(a_, "10.0.0.1");
  Node b, c;
  b.address = ip::make_address_v4("10.0.0.2");
  c.address = ip::make_address_v4("10.0.0.3");
  // Without replace_peers, unlike the string of the same name in the test above; the whole-set
  // cases add that line themselves.
  std::string priv = "private_key=" + wg::hexKey(a_.priv) + "\n";
  ASSERT_FALSE(a_.engine->set(priv + "replace_peers=true\n" + peerText(b)));
  auto before = a_.engine->get();
  ASSERT_TRUE(before);

  // In each case a valid peer c comes before the faulty part. Applying the text line by line would
  // leave c on the device, which the comparison with `before` would show.
  struct {
    const char* name;
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {"bad line after a good peer",
       peerText(c) + "public_key=" + wg::hexKey(b.pub) + "\nallowed_ip=not an address\n", "set: "},
      {"bad endpoint in a whole set",
       priv + "replace_peers=true\n" + peerText(c) + "public_key=" + wg::hexKey(b.pub) +
           "\nendpoint=xyz\n",
       "set: "},
      {"repeated key in a whole set", priv + "replace_peers=true\n" + peerText(c) + peerText(c),
       "set: peer key \"" + wg::hexKey(c.pub) + "\" invalid or repeated"},
  };
  for (const auto& tc : cases) {
    base::Error err = a_.engine->set(tc.text);
    ASSERT_TRUE(err) << tc.name;
    // rfind() with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(err.text().rfind(tc.wantPrefix, 0), 0u) << tc.name << ": " << err.text();
    auto after = a_.engine->get();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before) << tc.name;
  }
}

TEST_F(EngineTest, StreamsAndFiltersRefuseWhatNetstackModeCannotDo) {
  make(a_, "10.0.0.1");
  EXPECT_EQ(a_.engine->setFilter(Filter{true, {80}}).text(),
            "brisel: only the system interface has a filter");
  auto v6 = run(a_.engine->dial(base::Context::background(), {ip::make_address("fd00::1"), 80}));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(),
            R"(brisel: address "[fd00::1]:80": the user-space stack has no IPv6)");
  // An IPv4-mapped address is dialled as IPv4; with nobody behind it the
  // dial ends with the context.
  auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
  auto got = run(a_.engine->dial(ctx, {ip::make_address("::ffff:10.0.0.2"), 80}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::deadlineExceededError())) << got.error().text();
}

TEST_F(EngineTest, StopRefusesConfigurationAndCloseEndsTheDevice) {
  make(a_, "10.0.0.1");
  make(b_, "10.0.0.2");
  configure(a_, b_);
  run(a_.engine->stop());
  // A repeated stop() must be harmless.
  run(a_.engine->stop());
  EXPECT_EQ(a_.engine->set("private_key=" + wg::hexKey(a_.priv) + "\n").text(),
            "set: engine stopped");
  EXPECT_FALSE(a_.engine->done().raised());  // stop leaves the device to close()
  EXPECT_TRUE(a_.engine->get());
  run(a_.engine->close());
  EXPECT_TRUE(a_.engine->done().raised());
  // Reading the configuration still worked after stop(); it fails only now that the device is
  // closed.
  EXPECT_FALSE(a_.engine->get());
  run(a_.engine->close());
  EXPECT_EQ(a_.engine->set("").text(), "set: engine stopped");
}

// close() from two tasks at once, while another thread keeps configuring:
// both return after the one teardown, and the configuring thread ends on
// "set: engine stopped" without ever touching a closed device.
TEST_F(EngineTest, ConcurrentClosesWaitForOneTeardownAndARunningSet) {
  make(a_, "10.0.0.1");
  make(b_, "10.0.0.2");
  configure(a_, b_);
  std::atomic<int> sets{0};
  // Not atomic: the configuring thread writes it and the test reads it only after join(), which
  // orders the two.
  base::Error last;
  std::thread configuring([&] {
    // The bound keeps the thread finite if the stop is never noticed. In that case `last` holds no
    // error and the final check fails.
    for (int i = 0; i < 100000; ++i) {
      last = a_.engine->set("private_key=" + wg::hexKey(a_.priv) + "\nreplace_peers=true\n" +
                            peerText(b_));
      if (last) return;
      ++sets;
    }
  });
  // Waits for one successful set(), so the closes start while the other thread is busy
  // configuring.
  ASSERT_TRUE(eventually([&] { return sets > 0; }));
  // Spawned with futures instead of run(), which would wait for the first close() to end before
  // starting the second.
  auto first = asio::co_spawn(rt_.executor(), a_.engine->close(), asio::use_future);
  auto second = asio::co_spawn(rt_.executor(), a_.engine->close(), asio::use_future);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(a_.engine->done().raised());
  configuring.join();
  EXPECT_EQ(last.text(), "set: engine stopped");
}

TEST_F(EngineTest, DatagramsBetweenTwoEnginesOverTheRelay) {
  startRelay();
  make(a_, "10.0.0.1");
  make(b_, "10.0.0.2");
  configure(a_, b_);
  configure(b_, a_);
  joinRelay(a_);
  joinRelay(b_);
  Inbox inA, inB;
  ASSERT_FALSE(run(a_.engine->listenUDP(7000, inA.handler())));
  ASSERT_FALSE(run(b_.engine->listenUDP(7000, inB.handler())));

  auto got = exchange(a_, b_, inB, "through the relay");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, a_.address);
  EXPECT_NE(got->port, 0);
  ASSERT_TRUE(exchange(b_, a_, inA, "and back"));
  EXPECT_GE(server_->counts().wsFrames, 4u);  // handshake both ways, two datagrams
  // A's own share: at least its handshake initiation and one datagram.
  EXPECT_GE(relayedFrames(a_), 2u);
  // Without discovery no path texts are kept.
  EXPECT_TRUE(a_.engine->peerPaths().empty());
}

TEST_F(EngineTest, DatagramsBetweenTwoEnginesOverADirectPath) {
  startRelay();
  make(a_, "10.0.0.1", true);
  make(b_, "10.0.0.2", true);
  configure(a_, b_);
  configure(b_, a_);
  // STUN names each path socket as 127.0.0.1:port, a candidate the other reaches.
  joinRelay(a_, server_->stunAddress());
  joinRelay(b_, server_->stunAddress());
  Inbox inB;
  ASSERT_FALSE(run(b_.engine->listenUDP(7000, inB.handler())));

  // Indexing the returned map yields an empty string for a peer not listed yet, so that simply
  // counts as not direct and is tried again.
  ASSERT_TRUE(eventually([&] { return a_.engine->peerPaths()[b_.pub] == "direct"; }))
      << a_.engine->peerPaths()[b_.pub];
  EXPECT_GT(a_.pathChanges, 0);
  ASSERT_TRUE(exchange(a_, b_, inB, "first"));
  // Read after "first" has arrived, so that frames relayed before the direct path was in use do
  // not count. If the count is unchanged after "directly", that exchange sent nothing from A by
  // the relay.
  std::uint64_t relayed = relayedFrames(a_);
  ASSERT_TRUE(exchange(a_, b_, inB, "directly"));
  EXPECT_EQ(relayedFrames(a_), relayed);
}

// B speaks first. A, which may hold a stale session with B from an earlier
// run, answers B's handshake and then, once B's data arrives, asks for a new
// handshake itself: the bind's nudge reaches the device.
TEST_F(EngineTest, DataFromAPeerThatSpokeFirstBringsAHandshakeFromThisNode) {
  startRelay();
  make(a_, "10.0.0.1", true);
  make(b_, "10.0.0.2", true);
  configure(a_, b_);
  configure(b_, a_);
  joinRelay(a_);
  joinRelay(b_);
  Inbox inA;
  ASSERT_FALSE(run(a_.engine->listenUDP(7000, inA.handler())));
  ASSERT_TRUE(exchange(b_, a_, inA, "b first"));
  // A handshake response is 92 bytes, an initiation 148.
  auto sentToB = [&]() -> std::uint64_t {
    // Reads the tx_bytes value that follows B's public key in the configuration text, or 0 while
    // either is not found. The offset 9 is the length of "tx_bytes=", and stoull() stops at the
    // line's end.
    auto text = a_.engine->get();
    if (!text) return 0;
    auto at = text->find("public_key=" + wg::hexKey(b_.pub));
    auto tx = text->find("tx_bytes=", at);
    return at == std::string::npos || tx == std::string::npos ? 0
                                                              : std::stoull(text->substr(tx + 9));
  };
  // A sends no datagram of its own here. Answering B's handshake accounts for only 92 bytes, so
  // reaching 92 + 148 = 240 takes more than the response.
  EXPECT_TRUE(eventually([&] { return sentToB() >= 92 + 148; }, 5000ms)) << sentToB();
}

// A stream from A's engine to a port B exposes, forwarded to an HTTP server
// on the local machine; and the same through a local port A's connect() opened.
TEST_F(EngineTest, StreamsThroughTheTcpModule) {
  startRelay();
  make(a_, "10.0.0.1", false, true);
  make(b_, "10.0.0.2", false, true);
  configure(a_, b_);
  configure(b_, a_);
  joinRelay(a_);
  joinRelay(b_);

  auto web = std::make_shared<ip::tcp::acceptor>(
      rt_.executor(), ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(
      rt_.executor(),
      [web]() -> asio::awaitable<void> {
        for (;;) {
          auto accept = web->async_accept(base::use_nothrow);
          auto [ec, s] = co_await std::move(accept);
          if (ec) co_return;
          boost::beast::flat_buffer buf;
          http::request<http::string_body> req;
          auto read = http::async_read(s, buf, req, base::use_nothrow);
          auto [rec, rn] = co_await std::move(read);
          if (rec) continue;
          http::response<http::string_body> res{http::status::ok, 11};
          res.body() = "path " + std::string(req.target());
          res.prepare_payload();
          auto write = http::async_write(s, res, base::use_nothrow);
          co_await std::move(write);
        }
      },
      asio::detached);
  auto exposed =
      run(b_.engine->expose(0, "127.0.0.1:" + std::to_string(web->local_endpoint().port())));
  ASSERT_TRUE(exposed) << exposed.error().text();

  auto get = [](auto* stream, std::string target) -> asio::awaitable<std::string> {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "b");
    auto write = http::async_write(*stream, req, base::use_nothrow);
    auto [wec, wn] = co_await std::move(write);
    if (wec) co_return "write: " + wec.message();
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto read = http::async_read(*stream, buf, res, base::use_nothrow);
    auto [rec, rn] = co_await std::move(read);
    if (rec) co_return "read: " + rec.message();
    co_return res.body();
  };
  const ip::tcp::endpoint address(ip::make_address("10.0.0.2"), *exposed);
  EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
              auto ctx = base::Context::withTimeout(base::Context::background(), 20s);
              auto dial = a_.engine->dial(ctx, address);
              auto stream = co_await std::move(dial);
              if (!stream) co_return "dial: " + stream.error().text();
              auto exchange = get(&*stream, "/dialled");
              co_return co_await std::move(exchange);
            }()),
            "path /dialled");

  auto local = run(a_.engine->connect(0, b_.address, *exposed));
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
              auto ex = co_await asio::this_coro::executor;
              ip::tcp::socket s(ex);
              auto connect = s.async_connect(
                  ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), *local), base::use_nothrow);
              auto [ec] = co_await std::move(connect);
              if (ec) co_return "connect: " + ec.message();
              auto exchange = get(&s, "/forwarded");
              co_return co_await std::move(exchange);
            }()),
            "path /forwarded");
  asio::post(rt_.executor(), [web] { web->close(); });
}

TEST_F(EngineTest, AnEngineDroppedWithoutCloseStillShutsItsModuleDown) {
  make(a_, "10.0.0.1", false, true);
  // No peer is configured, yet this succeeds: the local listener opens without contacting
  // 10.0.0.2.
  auto local = run(a_.engine->connect(0, ip::make_address_v4("10.0.0.2"), 80));
  ASSERT_TRUE(local) << local.error().text();
  // Taken before the engine goes, as there is no engine to ask afterwards.
  base::Event done = a_.engine->done();
  // Leaves the node without an engine, so TearDown() does not try to close it.
  a_.engine.reset();
  // Checked without waiting: the destructor itself closes the device, whereas the module shuts
  // down in a separate task and has to be polled for below.
  EXPECT_TRUE(done.raised());
  // The forwarder's local listener goes with the module's shutdown.
  EXPECT_TRUE(eventually([&] {
    asio::io_context io;
    ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), *local), ec);
    // A refused connection means nothing listens on the port any more. If the connect succeeds,
    // the listener is still up, and the next attempt starts with a fresh socket.
    return ec == asio::error::connection_refused;
  }));
}

}  // namespace
}  // namespace engine
