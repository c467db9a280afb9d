// Test fixture for connections: a session in this process against the real
// control server, with fake nodes whose faults the tests choose, the host's
// signatures answered automatically, and the timed waits held at gates the
// test opens (so no test waits for a pause or a renewal).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/testing/async.h"
#include "server.h"
#include "session/session.h"
#include "session/testing/system_fakes.h"

namespace session::testing {

using namespace std::chrono_literals;

inline std::string jsonText(std::string_view s) { return base::json::Writer().string(s).take(); }

// A node that records what the session asks of it.
class FakeNode : public Node {
 public:
  // Knobs, set before the node is used.
  int relayFailures = 0;    // relay() fails this many times first
  std::string loseAtRelay;  // relay() reports this loss before it succeeds
  base::Event relayGate;    // when set to hold, relay() waits for it
  bool holdRelay = false;   // (ignoring its context, as a slow engine might)
  base::Error setError;     // what set() answers
  bool closeOnSet = false;  // the device closes itself on set()
  base::Event setGate;      // set() calls after the first `passSets` wait
  int passSets = -1;        // for it (after recording their text); -1: none
  base::Event closeGate;    // when set to hold, close() waits for it
  bool holdClose = false;
  std::set<std::uint16_t> busy;  // ports expose() refuses
  std::string ifname;            // the interface's name; empty in user-space mode

  asio::awaitable<base::Error> relay(base::Context, std::string url, std::string stun,
                                     std::string hello, Wall) override {
    bool hold = false;
    {
      std::lock_guard lock(mu);
      ++relayCalls;
      hold = holdRelay;
    }
    if (hold) {
      auto waiting = relayGate.wait();
      co_await std::move(waiting);
    }
    std::function<void(std::string)> lost;
    {
      std::lock_guard lock(mu);
      relays.push_back({url, stun, hello});
      if (relayFailures > 0) {
        --relayFailures;
        co_return base::Error("relay refused");
      }
      lost = lost_;
    }
    if (!loseAtRelay.empty() && lost) lost(loseAtRelay);
    co_return base::Error();
  }
  void onRelayLost(std::function<void(std::string)> fn) override {
    std::lock_guard lock(mu);
    lost_ = std::move(fn);
  }
  void loseRelay(const std::string& reason) {
    std::function<void(std::string)> lost;
    {
      std::lock_guard lock(mu);
      lost = lost_;
    }
    lost(reason);
  }
  base::Error set(std::string_view text) override {
    bool hold = false;
    {
      std::lock_guard lock(mu);
      sets.emplace_back(text);
      hold = passSets >= 0 && sets.size() > static_cast<std::size_t>(passSets);
    }
    if (hold) setGate.blockingWait();
    std::lock_guard lock(mu);
    if (closeOnSet) done_.raise();
    if (done_.raised()) return base::Error("set: device closed");
    return setError;
  }
  asio::awaitable<void> stop() override { co_return; }
  asio::awaitable<void> close() override {
    if (holdClose) {
      auto waiting = closeGate.wait();
      co_await std::move(waiting);
    }
    done_.raise();
  }
  base::Event done() const override { return done_; }
  std::map<engine::Key, std::string> peerPaths() override {
    std::lock_guard lock(mu);
    return paths;
  }
  asio::awaitable<base::Result<std::uint16_t>> expose(std::uint16_t port,
                                                      std::string target) override {
    std::lock_guard lock(mu);
    if (busy.count(port)) co_return base::Error("address in use");
    exposed[port] = target;
    co_return port;
  }
  asio::awaitable<void> unexpose(std::uint16_t port) override {
    std::lock_guard lock(mu);
    exposed.erase(port);
    co_return;
  }
  asio::awaitable<base::Result<engine::Stream>> dial(base::Context,
                                                     boost::asio::ip::tcp::endpoint) override {
    co_return base::Error("no dialling in this fake");
  }
  std::string interfaceName() const override { return ifname; }
  base::Error setFilter(const engine::Filter& f) override {
    std::lock_guard lock(mu);
    filters.push_back(f);
    return {};
  }

  struct Dial {
    std::string url, stun, hello;
  };
  mutable std::mutex mu;
  std::vector<Dial> relays;  // dials that got past the hold
  int relayCalls = 0;        // dials begun
  std::vector<std::string> sets;
  std::map<std::uint16_t, std::string> exposed;
  std::map<engine::Key, std::string> paths;
  std::vector<engine::Filter> filters;

 private:
  std::function<void(std::string)> lost_;
  base::Event done_;
};

// One session and its control server; LiveTest is the gtest fixture over it.
struct Harness {
  static constexpr const char* kDID = "did:orna:abc";
  static constexpr std::uint8_t kKeyFill = 5;

  explicit Harness(tools::Options options = {}) : server(0, std::move(options)) { server.start(); }
  Harness(const Harness&) = delete;
  // A test that cares about the DNS guard's report closes the session itself.
  virtual ~Harness() {
    if (s) (void)s->close();
  }

  // Starts the session; `prepare` sets up each node the factory makes (in order).
  void start(std::string stun = "", std::string control = "", int mode = 0, System system = {}) {
    const std::string config =
        R"({"control":)" + jsonText(control.empty() ? server.address() : control) + R"(,"key":")" +
        base::encodeBase64URL(std::vector<std::uint8_t>(32, kKeyFill)) +
        R"(","domain":"mesh.example"})";
    auto made = Session::create(
        rt.executor(), config, mode, std::move(stun),
        [this](std::string_view l) { emitted(std::string(l)); },
        mode == 0 || system.dns ? std::move(system) : dns->parts());
    ASSERT_TRUE(made.ok()) << made.error().text();
    s = *made;
    s->setNodeFactory(
        [this](base::Context, asio::any_io_executor, NodeOptions o) -> base::Result<NodePtr> {
          std::shared_ptr<FakeNode> n;
          {
            std::lock_guard lock(mu);
            if (nodeFailure) return nodeFailure;
            if (!nodeError.empty()) return base::Error(nodeError);
            n = std::make_shared<FakeNode>();
            if (prepare) prepare(*n, nodes.size());
            options.push_back(o);
            nodes.push_back(n);
          }
          cv.notify_all();
          return NodePtr(n);
        });
    s->setPause(
        [this](Wait what, base::Context ctx, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
          base::Event gate;
          {
            std::lock_guard lock(mu);
            pauses[static_cast<int>(what)].push_back(d);
            gate = gates[static_cast<int>(what)];
          }
          cv.notify_all();
          auto waiting = ctx.run(gate.wait());
          auto r = co_await std::move(waiting);
          co_return r.ok();
        });
    ASSERT_NE(next("\"event\":\"ready\""), "");
  }

  void send(const std::string& line) { s->send(line); }

  // The next line after the last one returned that contains `needle` (or
  // satisfies `pred`), waiting at most 10 seconds; "" when none came.
  std::string next(const std::string& needle) {
    return next([&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  std::string next(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu);
    std::string found;
    cv.wait_for(lock, 10s, [&] {
      for (; cursor < lines.size(); ++cursor) {
        if (pred(lines[cursor])) {
          found = lines[cursor++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The reply to command `id`.
  std::string reply(int id) {
    return next([&](const std::string& l) { return isReply(l, id); });
  }
  static bool isReply(const std::string& line, int id) {
    const std::string n = std::to_string(id);
    return line.rfind("{\"id\":" + n + ",", 0) == 0 ||
           line.find(",\"id\":" + n + "}") != std::string::npos;
  }
  // Waits (bounded) until `pred` holds under the fixture's lock.
  bool until(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
  // Waits (bounded) until a node's own state satisfies `pred`.
  bool nodeHas(std::size_t i, const std::function<bool(FakeNode&)>& pred) {
    return basetest::eventually([&] {
      auto n = node(i);
      return n && pred(*n);
    });
  }

  // The DNS log once it has `n` entries, or after 10 seconds.
  std::vector<std::string> dnsLog(std::size_t n) {
    basetest::eventually([&] { return dns->log().size() >= n; });
    return dns->log();
  }

  // Ends the waits of this kind that are waiting now; later ones wait again.
  void open(Wait what) {
    std::lock_guard lock(mu);
    std::exchange(gates[static_cast<int>(what)], base::Event()).raise();
  }
  // Makes every wait of this kind end at once.
  void always(Wait what) {
    std::lock_guard lock(mu);
    instant[static_cast<int>(what)] = true;
    gates[static_cast<int>(what)].raise();
  }
  std::vector<std::chrono::nanoseconds> pausesOf(Wait what) {
    std::lock_guard lock(mu);
    return pauses[static_cast<int>(what)];
  }

  // A "peers" event as the control server pushes it, as a JSON string for
  // an admin fault's "after" list.
  static std::string peersEvent(const std::vector<std::array<std::string, 3>>& members) {
    base::json::Writer w;
    w.beginObject().key("event").string("peers").key("peers").beginArray();
    for (const auto& m : members) {
      w.beginObject().key("address").string(m[1]).key("key").string(m[2]);
      w.key("name").string(m[0]).endObject();
    }
    w.endArray().key("v").string("subnet-control/4").endObject();
    return jsonText(w.take());
  }

  // An admin fault that answers the next "subnet.join" with an admission
  // for this node in the fresh subnet "lab": the node at `address`, the
  // ticket expiring at `exp`.
  static std::string joinAnswered(const std::string& address, std::uint64_t exp) {
    const std::string raw =
        R"({"result":{"node":{"address":")" + address + R"(","key":")" + ownKey() +
        R"(","name":"node2"},"peers":[],"relay":"ws://127.0.0.1:1/relay/3",)"
        R"("stun":"127.0.0.1:3478","subnet":{"device_limit":16,"name":"lab",)"
        R"("network":"10.77.1.0/24","owner":"did:orna:abc"},)"
        R"("ticket":{"body":{"exp":)" +
        std::to_string(exp) + R"(,"key":"k","subnet":"lab"},"sig":"s"}},"v":"subnet-control/4"})";
    return R"({"op":"fault","on":"subnet.join","kind":"raw","raw":)" + jsonText(raw) + "}";
  }

  void admin(const std::string& command) {
    const std::string r = server.admin(command);
    ASSERT_EQ(r.find("\"error\""), std::string::npos) << command << " -> " << r;
  }

  // Starts and connects with `events` pushed by the server right after the
  // join's reply (or, `where` "before", right before it).
  void connectThenPush(const std::vector<std::string>& events, const char* where = "after") {
    std::string list;
    for (const auto& e : events) list += (list.empty() ? "" : ",") + e;
    admin(R"({"op":"fault","on":"subnet.join","kind":"",")" + std::string(where) + R"(":[)" + list +
          "]}");
    start();
    connect(1);
  }

  std::string connectLine(int id, const std::string& subnet = "lab",
                          const std::string& did = kDID) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"connect","did":)" + jsonText(did) +
           R"(,"subnet":)" + jsonText(subnet) + "}";
  }

  // Connects to `subnet` and returns the "connected" state event.
  std::string connect(int id, const std::string& subnet = "lab") {
    send(connectLine(id, subnet));
    const std::string ev = next("\"phase\":\"connected\"");
    EXPECT_NE(ev, "") << "no connected state";
    const std::string r = reply(id);
    EXPECT_NE(r.find("\"result\""), std::string::npos) << r;
    return ev;
  }

  std::shared_ptr<FakeNode> node(std::size_t i) {
    std::lock_guard lock(mu);
    return i < nodes.size() ? nodes[i] : nullptr;
  }

  // The node's public key text, as the control server lists it.
  static std::string ownKey() {
    Key priv{}, pub{};
    priv.fill(kKeyFill);
    EXPECT_TRUE(derivePublicKey(priv, pub));
    return base::encodeBase64URL(pub);
  }
  static std::string peerKeyText(std::uint8_t fill) {
    return base::encodeBase64URL(std::vector<std::uint8_t>(32, fill));
  }

  bool autoSign = true;
  bool refuseSign = false;
  std::function<void(FakeNode&, std::size_t)> prepare;
  std::string nodeError;
  base::Error nodeFailure;  // what the factory answers when set, as it is

  tools::ControlServer server;
  base::Runtime rt{2};
  // System mode's interfaces and DNS guard, unless the test gives its own.
  std::shared_ptr<FakeDns> dns = std::make_shared<FakeDns>();
  std::shared_ptr<Session> s;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::size_t cursor = 0;
  std::vector<std::shared_ptr<FakeNode>> nodes;
  std::vector<NodeOptions> options;
  std::array<std::vector<std::chrono::nanoseconds>, 4> pauses;
  std::array<base::Event, 4> gates;
  std::array<bool, 4> instant{};
  int nextSignId = 1000;

  void emitted(std::string l) {
    std::string answer;
    {
      std::lock_guard lock(mu);
      if (autoSign && l.find("\"event\":\"sign\"") != std::string::npos) {
        const auto at = l.find("\"sign\":");
        const std::string id = std::to_string(std::strtoll(l.c_str() + at + 7, nullptr, 10));
        answer = refuseSign
                     ? R"({"id":)" + std::to_string(nextSignId++) + R"(,"cmd":"refuse","sign":)" +
                           id + "}"
                     : R"({"id":)" + std::to_string(nextSignId++) + R"(,"cmd":"signed","sign":)" +
                           id + R"(,"proof":"p","grant":"g"})";
      }
      lines.push_back(std::move(l));
    }
    cv.notify_all();
    if (!answer.empty()) s->send(answer);
  }
};

class LiveTest : public ::testing::Test, public Harness {};

}  // namespace session::testing
