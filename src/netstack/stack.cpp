#include "netstack/stack.h"

#include <future>

#include "base/event.h"
#include "netstack/core.h"
#include "netstack/interface.h"
#include "wg/bind.h"

namespace netstack {

namespace {

// Waits (boundedly) until the stop has run: every operation it fails has then
// been handed to its caller's executor, which the caller may destroy next.
void stop(const std::shared_ptr<detail::Interface>& iface) {
  if (detail::Core::onThread()) return iface->stop();
  base::Event stopped;
  detail::Core::get().post([iface, stopped] {
    iface->stop();
    stopped.raise();
  });
  stopped.blockingWaitFor(std::chrono::seconds(5));
}

class TunFace final : public wg::Tun {
 public:
  explicit TunFace(std::shared_ptr<detail::Interface> iface) : iface_(std::move(iface)) {}

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override {
    // Under load a packet is usually waiting: take it without a wait.
    if (auto n = iface_->tryOutput(packet)) co_return *n;
    auto next = iface_->nextOutput(packet);
    auto n = co_await std::move(next);
    if (!n) co_return base::closedError();
    co_return *n;
  }

  std::optional<std::size_t> tryRead(std::span<std::uint8_t> packet) override {
    return iface_->tryOutput(packet);
  }

  asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override {
    const std::span<const std::uint8_t> one[] = {packet};
    auto op = writeBatch(one);
    co_return co_await std::move(op);
  }

  asio::awaitable<base::Error> writeBatch(
      std::span<const std::span<const std::uint8_t>> packets) override {
    if (iface_->stopped()) co_return base::closedError();
    iface_->input(packets);
    co_return base::Error();
  }

  int mtu() const override { return iface_->mtu(); }
  void close() override { stop(iface_); }
  // The stack lives in this process and never fails by itself.
  void onFailure(std::function<void(base::Error)>) override {}

 private:
  std::shared_ptr<detail::Interface> iface_;
};

}  // namespace

base::Result<Stack> Stack::create(boost::asio::ip::address_v4 address, int mtu) {
  if (mtu == 0) mtu = kDefaultMtu;
  if (address.is_unspecified()) return base::Error("netstack: no address");
  if (mtu < kMinMtu || mtu > kMaxMtu) {
    return base::Error("netstack: MTU " + std::to_string(mtu) + " out of range");
  }
  auto iface = std::make_shared<detail::Interface>(address, mtu);
  // The core never waits for another thread, so waiting for it here is safe.
  std::promise<base::Error> started;
  auto result = started.get_future();
  detail::Core::get().post([iface, &started] { started.set_value(iface->start()); });
  if (auto err = result.get()) return err;
  return Stack(std::move(iface));
}

Stack::Stack(std::shared_ptr<detail::Interface> iface)
    : iface_(std::move(iface)), tun_(std::make_shared<TunFace>(iface_)) {}

Stack::Stack(Stack&&) noexcept = default;
Stack& Stack::operator=(Stack&& other) noexcept {
  if (this != &other) {
    close();
    iface_ = std::move(other.iface_);
    tun_ = std::move(other.tun_);
  }
  return *this;
}
Stack::~Stack() { close(); }

boost::asio::ip::address_v4 Stack::address() const { return iface_->address(); }
int Stack::mtu() const { return iface_->mtu(); }

asio::awaitable<base::Result<UdpSocket>> Stack::openUdp(std::uint16_t port) {
  return detail::openUdp(iface_, port);
}

asio::awaitable<base::Result<TcpStream>> Stack::dial(const base::Context& ctx, Endpoint remote) {
  return detail::dialTcp(iface_, ctx, remote);
}

asio::awaitable<base::Result<TcpListener>> Stack::listen(std::uint16_t port) {
  return detail::listenTcp(iface_, port);
}

void Stack::close() {
  if (iface_) stop(iface_);
}

}  // namespace netstack
