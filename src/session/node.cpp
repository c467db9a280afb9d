// The session's node over the data-plane engine: each call passes through.
#include "session/node.h"

namespace session {

namespace {

class EngineNode final : public Node {
 public:
  explicit EngineNode(std::shared_ptr<engine::Engine> e) : e_(std::move(e)) {}

  asio::awaitable<base::Error> relay(base::Context ctx, std::string url, std::string stun,
                                     std::string hello, Wall expiry) override {
    auto op = e_->relay(std::move(ctx), std::move(url), std::move(stun), std::move(hello), expiry);
    co_return co_await std::move(op);
  }
  void onRelayLost(std::function<void(std::string)> fn) override { e_->onRelayLost(std::move(fn)); }
  base::Error set(std::string_view text) override { return e_->set(text); }
  asio::awaitable<void> stop() override { return e_->stop(); }
  asio::awaitable<void> close() override { return e_->close(); }
  base::Event done() const override { return e_->done(); }
  std::map<engine::Key, std::string> peerPaths() override { return e_->peerPaths(); }
  asio::awaitable<base::Result<std::uint16_t>> expose(std::uint16_t port,
                                                      std::string target) override {
    return e_->expose(port, std::move(target));
  }
  asio::awaitable<void> unexpose(std::uint16_t port) override { return e_->unexpose(port); }
  asio::awaitable<base::Result<engine::Stream>> dial(base::Context ctx,
                                                     boost::asio::ip::tcp::endpoint to) override {
    return e_->dial(std::move(ctx), to);
  }
  std::string interfaceName() const override { return e_->interfaceName(); }
  base::Error setFilter(const engine::Filter& filter) override { return e_->setFilter(filter); }

 private:
  std::shared_ptr<engine::Engine> e_;
};

}  // namespace

NodeFactory engineNodes() {
  return [](base::Context ctx, asio::any_io_executor ex, NodeOptions o) -> base::Result<NodePtr> {
    engine::Engine::Options options;
    options.address = o.address;
    options.network = o.network;
    options.mtu = engine::Engine::kDefaultMtu;
    options.tcp = true;
    options.paths = engine::Paths{std::move(o.onPath), engine::defaultRouter};
    options.sys = std::move(o.iface);
    auto e = engine::Engine::create(std::move(ctx), std::move(ex), std::move(options));
    if (!e) return e.error();
    NodePtr node = std::make_shared<EngineNode>(std::move(*e));
    return node;
  };
}

}  // namespace session
