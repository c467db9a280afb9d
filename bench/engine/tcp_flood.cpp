// Hostile members for the TCP flood measurement (scripts/bench_tcp_flood.py):
// MEMBERS members of a subnet in this one process, each an engine of its own
// (relay link, path discovery, WireGuard device) whose tunnel device makes
// its own TCP segments. Each opens CONNS connections to the victim's exposed
// PORT and sends each of them its receive window of out-of-order data
// (everything after a hole at its first byte), round after round, at RATE
// packets per second per member, until SECONDS have passed.
//
//   tcp_flood RELAY_URL STUN SUBNET MEMBERS CONNS PORT SECONDS [RATE]
//
// Lines with the driver, on standard input and output:
//   out  "key I KEY"                       each member's public key (unpadded base64url)
//   in   "victim ADDRESS KEY NETWORK"      the victim, then per member:
//   in   "member I ADDRESS"                its subnet address, then "go"
//   out  "tick S open O refused R reset E mib M"  each second: connections the
//        victim answered with SYN-ACK, those it answered with a reset, those
//        it reset once open, and MiB sent; at the end "done ..." instead
//
// The engines run in system mode on an interface of this file (RawInterface)
// with the filter letting everything in: the engine's public face is all a
// member needs.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "engine/engine.h"
#include "lwipopts.h"
#include "netstack/testing/raw_tcp.h"
#include "wg/crypto.h"
#include "wg/uapi.h"

namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using netstacktest::kAck;
using netstacktest::kRst;
using netstacktest::kSyn;

constexpr std::size_t kSegment = 1300;
constexpr std::uint32_t kIsn = 1000;
constexpr std::uint16_t kFirstPort = 20000;
constexpr auto kSynAgain = std::chrono::seconds(1);

struct Totals {
  std::atomic<std::int64_t> open{0}, refused{0}, reset{0}, bytes{0};
};

// A member's tunnel device: hands the device the segments to send (SYNs and
// ACKs first, then the flood, at most `rate` a second) and takes the
// victim's answers.
class FloodTun final : public wg::Tun {
 public:
  FloodTun(asio::any_io_executor ex, Totals& totals, double rate)
      : ex_(std::move(ex)), totals_(totals), rate_(rate) {}

  void start(ip::address_v4 self, ip::address_v4 victim, std::uint16_t port, int conns) {
    std::lock_guard lock(mu_);
    port_ = port;
    for (int i = 0; i < conns; ++i) {
      Conn c;
      c.flow.src = self;
      c.flow.dst = victim;
      c.flow.sport = std::uint16_t(kFirstPort + i);
      c.flow.dport = port;
      conns_.push_back(c);
    }
    started_ = std::chrono::steady_clock::now();
    sent_ = 0;
  }

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    asio::steady_timer wait(ex_);
    for (;;) {
      std::vector<std::uint8_t> next;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return base::closedError();
        next = nextLocked();
      }
      if (!next.empty()) {
        std::memcpy(out.data(), next.data(), next.size());
        co_return next.size();
      }
      wait.expires_after(1ms);
      co_await wait.async_wait(base::use_nothrow);
    }
  }

  asio::awaitable<base::Error> write(std::span<const std::uint8_t> bytes) override {
    auto s = netstacktest::tcpSegment(bytes);
    std::lock_guard lock(mu_);
    if (!s || s->sport != port_ || s->dport < kFirstPort ||
        s->dport >= kFirstPort + conns_.size()) {
      co_return base::Error();
    }
    Conn& c = conns_[s->dport - kFirstPort];
    if (c.state == Conn::Open && (s->flags & kRst)) {
      c.state = Conn::Ended;
      ++totals_.reset;
    }
    if (c.state != Conn::Sent) co_return base::Error();
    if (s->flags & kRst) {
      c.state = Conn::Refused;
      ++totals_.refused;
    } else if ((s->flags & kSyn) && (s->flags & kAck)) {
      c.state = Conn::Open;
      c.flow.theirs = s->seq + 1;
      control_.push_back(netstacktest::tcpPacket(c.flow.segment(kAck, kIsn + 1)));
      ++totals_.open;
    }
    co_return base::Error();
  }

  int mtu() const override { return 1352; }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void onFailure(std::function<void(base::Error)>) override {}

 private:
  struct Conn {
    enum State { Sent, Open, Refused, Ended } state = Sent;
    netstacktest::Flow flow;
    std::uint32_t offset = 0;  // of the next flood segment beyond the hole
  };

  std::vector<std::uint8_t> nextLocked() {
    const auto now = std::chrono::steady_clock::now();
    // SYNs lost on the way (the first wait for the WireGuard handshake) go again.
    if (now - lastSyns_ >= kSynAgain) {
      lastSyns_ = now;
      for (const Conn& c : conns_) {
        if (c.state == Conn::Sent)
          control_.push_back(netstacktest::tcpPacket(c.flow.segment(kSyn, kIsn)));
      }
    }
    if (!control_.empty()) {
      auto p = std::move(control_.front());
      control_.pop_front();
      return p;
    }
    // At most a tenth of a second's worth at once, however long it was idle.
    const double allowed = std::chrono::duration<double>(now - started_).count() * rate_;
    sent_ = std::max(sent_, allowed - rate_ / 10);
    if (sent_ >= allowed) return {};
    for (std::size_t tries = 0; tries < conns_.size(); ++tries) {
      Conn& c = conns_[cursor_];
      if (c.state == Conn::Open) {
        auto p = netstacktest::tcpPacket(c.flow.segment(kAck, kIsn + 2 + c.offset, kSegment));
        c.offset += kSegment;
        if (c.offset + 1 + kSegment > TCP_WND) {
          c.offset = 0;
          cursor_ = (cursor_ + 1) % conns_.size();
        }
        sent_ += 1;
        totals_.bytes += std::int64_t(p.size());
        return p;
      }
      cursor_ = (cursor_ + 1) % conns_.size();
    }
    return {};
  }

  asio::any_io_executor ex_;
  Totals& totals_;
  const double rate_;
  std::mutex mu_;
  bool closed_ = false;
  std::uint16_t port_ = 0;
  std::vector<Conn> conns_;
  std::deque<std::vector<std::uint8_t>> control_;
  std::size_t cursor_ = 0;
  double sent_ = 0;
  std::chrono::steady_clock::time_point started_, lastSyns_;
};

// The "system interface" of a member: its flood device, nothing to set up.
class RawInterface final : public sys::Interface {
 public:
  explicit RawInterface(std::shared_ptr<FloodTun> tun) : tun_(std::move(tun)) {}
  base::Error open(const base::Context&, ip::address_v4, int,
                   std::optional<ip::network_v4>) override {
    return {};
  }
  std::shared_ptr<wg::Tun> tun() override { return tun_; }
  std::string name() const override { return "flood"; }
  void close() override { tun_->close(); }

 private:
  std::shared_ptr<FloodTun> tun_;
};

struct Member {
  ip::address_v4 address;
  wg::Key priv = wg::generatePrivateKey();
  wg::Key pub = wg::publicKey(priv);
  std::shared_ptr<FloodTun> tun;
  std::shared_ptr<engine::Engine> engine;
};

// Reads "WORD ..." lines until one whose first word is `word`; its words.
std::vector<std::string> expect(const std::string& word) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (!words.empty() && words[0] == word) return words;
  }
  return {};
}

int fail(const std::string& why) {
  std::cerr << "tcp_flood: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || argc > 9) {
    return fail("usage: tcp_flood RELAY_URL STUN SUBNET MEMBERS CONNS PORT SECONDS [RATE]");
  }
  const std::string relay = argv[1], stun = argv[2], subnet = argv[3];
  const int members = std::stoi(argv[4]), conns = std::stoi(argv[5]);
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[6]));
  const int seconds = std::stoi(argv[7]);
  const double rate = argc == 9 ? std::stod(argv[8]) : 20000;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  Totals totals;
  std::vector<Member> flock(members);
  for (int i = 0; i < members; ++i) {
    std::cout << "key " << i << " " << base::encodeBase64URL(flock[i].pub) << std::endl;
  }

  auto victim = expect("victim");
  if (victim.size() != 4) return fail("no victim line");
  const auto victimAddress = ip::make_address_v4(victim[1]);
  auto victimKey = base::unb64(victim[2]);
  if (!victimKey || victimKey->size() != 32) return fail("bad victim key");
  wg::Key victimPub{};
  std::copy(victimKey->begin(), victimKey->end(), victimPub.begin());
  const auto network = ip::make_network_v4(victim[3]);
  const auto expiry = std::chrono::system_clock::now() + 1h;
  const auto expirySeconds =
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();

  for (int i = 0; i < members; ++i) {
    auto line = expect("member");
    if (line.size() != 3) return fail("no member line");
    Member& m = flock[std::stoi(line[1])];
    m.address = ip::make_address_v4(line[2]);
    m.tun = std::make_shared<FloodTun>(io.get_executor(), totals, rate);
    engine::Engine::Options options;
    options.address = m.address;
    options.network = network;
    options.sys = std::make_shared<RawInterface>(m.tun);
    options.paths = engine::Paths{};
    auto e = engine::Engine::create(base::Context::background(), io.get_executor(), options);
    if (!e) return fail("engine: " + e.error().text());
    m.engine = *e;
    engine::Filter everything;
    everything.incoming = true;
    if (auto err = m.engine->setFilter(everything)) return fail("filter: " + err.text());
    const std::string config = "private_key=" + wg::hexKey(m.priv) +
                               "\nreplace_peers=true\npublic_key=" + wg::hexKey(victimPub) +
                               "\nendpoint=" + victim[2] + "\nallowed_ip=" + victim[1] + "/32\n";
    if (auto err = m.engine->set(config)) return fail("set: " + err.text());
    const std::string hello = R"({"v":"relay/3","ticket":{"body":{"exp":)" +
                              std::to_string(expirySeconds) + R"(,"key":")" +
                              base::encodeBase64URL(m.pub) + R"(","subnet":")" + subnet +
                              R"("},"sig":"AA"}})";
    auto connecting =
        asio::co_spawn(io, m.engine->relay(base::Context::background(), relay, stun, hello, expiry),
                       asio::use_future);
    if (auto err = connecting.get()) return fail("relay: " + err.text());
  }
  if (expect("go").empty()) return fail("no go line");
  for (auto& m : flock) m.tun->start(m.address, victimAddress, port, conns);
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(1s);
    std::cout << (s == seconds ? "done" : "tick") << " " << s << " open " << totals.open
              << " refused " << totals.refused << " reset " << totals.reset << " mib "
              << (totals.bytes >> 20) << std::endl;
  }
  for (auto& m : flock) {
    auto closing = asio::co_spawn(io, m.engine->close(), asio::use_future);
    closing.get();
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
