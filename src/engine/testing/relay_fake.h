// Test helpers: relay links in memory joined by a hub that forwards frames by
// key, as a relay server would, and a clock that moves only when told.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "base/event.h"
#include "engine/path_bind.h"

namespace enginetest {

class FakeRelay;

class RelayHub {
 public:
  void attach(const engine::Key& key, std::weak_ptr<FakeRelay> link) {
    std::lock_guard lock(mu_);
    links_[key] = std::move(link);
  }
  std::shared_ptr<FakeRelay> find(const engine::Key& key) {
    std::lock_guard lock(mu_);
    auto it = links_.find(key);
    return it == links_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  std::map<engine::Key, std::weak_ptr<FakeRelay>> links_;
};

class FakeRelay : public engine::RelayLink, public std::enable_shared_from_this<FakeRelay> {
 public:
  struct Frame {
    engine::Key to{};
    std::vector<std::uint8_t> payload;
  };

  FakeRelay(asio::any_io_executor ex, std::shared_ptr<RelayHub> hub, const engine::Key& self)
      : ex_(std::move(ex)), hub_(std::move(hub)), self_(self) {}

  asio::awaitable<base::Error> connect(base::Context, std::string, std::optional<engine::Addr>,
                                       std::string) override {
    std::function<void()> onConnected;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return base::Error("brisel: relay link stopped");
      connected_ = true;
      onConnected = onConnected_;
    }
    hub_->attach(self_, weak_from_this());
    if (onConnected) onConnected();
    co_return base::Error();
  }

  // A new connection at once; counted.
  asio::awaitable<base::Error> redial() override {
    ++redials;
    auto again = connect(base::Context::background(), "", std::nullopt, "");
    co_return co_await std::move(again);
  }
  std::atomic<int> redials{0};

  asio::awaitable<base::Error> send(engine::ByteView payload, engine::Wall,
                                    engine::Key to) override {
    std::optional<base::Event> gate;
    {
      std::lock_guard lock(mu_);
      if (!connected_) co_return base::Error("brisel: relay link not connected");
      if (holdType_ && engine::isPath(payload) && payload.size() > 4 && payload[4] == *holdType_) {
        holdType_.reset();
        gate = holdGate_;
      }
    }
    if (gate) {
      auto waiting = gate->wait();
      co_await std::move(waiting);
    }
    {
      std::lock_guard lock(mu_);
      frames_.push_back({to, {payload.begin(), payload.end()}});
    }
    if (auto other = hub_->find(to)) other->deliver({payload.begin(), payload.end()}, self_);
    co_return base::Error();
  }

  // Hands a frame to the bind on the link's executor, as a reading task would.
  void deliver(std::vector<std::uint8_t> payload, const engine::Key& from) {
    asio::post(ex_, [self = shared_from_this(), payload = std::move(payload), from] {
      FrameFn fn;
      {
        std::lock_guard lock(self->mu_);
        if (!self->connected_) return;
        fn = self->onFrame_;
      }
      if (fn) fn(payload, from);
    });
  }

  bool connected() override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  std::optional<engine::Addr> stunAddr() override {
    std::lock_guard lock(mu_);
    return stun_;
  }
  // The STUN server the bind's discovery passes ask; none unless set.
  void setStun(engine::Addr server) {
    std::lock_guard lock(mu_);
    stun_ = server;
  }
  void setUDP(std::shared_ptr<engine::UdpSocket>) override {}
  void onUDP(engine::ByteView, const engine::Addr&, engine::Mono, bool) override {}
  void tick(engine::Mono, bool) override {}
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    connected_ = false;
  }
  void shutdown() override { stop(); }
  void setOnLost(std::function<void(std::string)>) override {}
  void setOnFrame(FrameFn fn) override {
    std::lock_guard lock(mu_);
    onFrame_ = std::move(fn);
  }
  void setOnConnected(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    onConnected_ = std::move(fn);
  }

  // The next send of a path message of `type` waits for `gate` before it
  // goes out, as a slow relay connection would hold it.
  void holdNext(std::uint8_t type, base::Event gate) {
    std::lock_guard lock(mu_);
    holdType_ = type;
    holdGate_ = std::move(gate);
  }

  // Frames sent so far whose payload starts with `first` (0: every frame).
  std::vector<Frame> sentFrames(std::uint8_t first = 0) {
    std::lock_guard lock(mu_);
    std::vector<Frame> out;
    for (const Frame& f : frames_) {
      if (!first || (!f.payload.empty() && f.payload[0] == first)) out.push_back(f);
    }
    return out;
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<RelayHub> hub_;
  engine::Key self_;
  std::mutex mu_;
  bool connected_ = false;
  bool stopped_ = false;
  FrameFn onFrame_;
  std::function<void()> onConnected_;
  std::vector<Frame> frames_;
  std::optional<engine::Addr> stun_;
  std::optional<std::uint8_t> holdType_;
  base::Event holdGate_;
};

// Monotonic and wall clocks frozen at construction, moved by `advance` (the
// wall clock alone by `advanceWall`); a sleep ends once `advance` has moved
// the clocks past its end.
class ManualClock {
 public:
  // The clocks stop: every sleep ends.
  ~ManualClock() {
    std::lock_guard lock(mu_);
    for (auto& [end, woken] : sleepers_) woken.raise();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    offset_ += d.count();
    for (auto it = sleepers_.begin(); it != sleepers_.end() && it->first <= offset_;) {
      it->second.raise();
      it = sleepers_.erase(it);
    }
  }
  void advanceWall(std::chrono::nanoseconds d) { wallOffset_ += d.count(); }
  base::Clocks clocks() {
    return {[this] { return mono_ + std::chrono::nanoseconds(offset_.load()); },
            [this] { return wallNow(); },
            [this](std::chrono::steady_clock::duration d) { return sleep(d); }};
  }
  engine::Wall wallNow() {
    return wall_ + std::chrono::duration_cast<engine::Wall::duration>(
                       std::chrono::nanoseconds(offset_.load() + wallOffset_.load()));
  }

 private:
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    base::Event woken;
    {
      std::lock_guard lock(mu_);
      const std::int64_t end = offset_ + std::chrono::nanoseconds(d).count();
      if (end <= offset_)
        woken.raise();
      else
        sleepers_.emplace(end, woken);
    }
    auto waiting = woken.wait();
    co_await std::move(waiting);
  }

  engine::Mono mono_ = std::chrono::steady_clock::now();
  engine::Wall wall_ = std::chrono::system_clock::now();
  std::mutex mu_;  // guards the sleepers and makes each advance whole
  std::atomic<std::int64_t> offset_{0};
  std::atomic<std::int64_t> wallOffset_{0};
  std::multimap<std::int64_t, base::Event> sleepers_;  // by the offset they end at
};

}  // namespace enginetest
