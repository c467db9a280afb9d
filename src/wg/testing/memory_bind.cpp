#include "wg/testing/memory_bind.h"

#include <cstring>

namespace wgtest {

using namespace wg;

namespace asio = boost::asio;

namespace {

class TextEndpoint : public Endpoint {
 public:
  explicit TextEndpoint(std::string_view t) : t_(t) {}
  std::string text() const override { return t_; }
  std::vector<std::uint8_t> bytes() const override { return {t_.begin(), t_.end()}; }

 private:
  std::string t_;
};

}  // namespace

MemoryBind::MemoryBind(asio::any_io_executor executor) : queue_(std::move(executor)) {
  queue_.close();  // until open()
}

void MemoryBind::inject(std::vector<std::uint8_t> datagram, EndpointPtr from) {
  queue_.push({std::move(datagram), std::move(from)});
}

void MemoryBind::onSend(SendHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::make_shared<const SendHook>(std::move(hook));
}

base::Result<Bind::Opened> MemoryBind::open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (open_) return base::Error("bind is already open");
  open_ = true;
  queue_.reopen();
  Opened o;
  o.port = port ? port : 51820;
  o.receivers.push_back([this](std::span<ReceiveSlot> slots) { return receive(slots); });
  return o;
}

base::Error MemoryBind::close() {
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  queue_.close();
  return {};
}

asio::awaitable<base::Result<std::size_t>> MemoryBind::receive(std::span<ReceiveSlot> slots) {
  for (;;) {
    auto q = co_await queue_.next();
    if (!q) co_return base::closedError();
    if (slots.empty() || slots[0].buffer.size() < q->datagram.size()) continue;
    std::memcpy(slots[0].buffer.data(), q->datagram.data(), q->datagram.size());
    slots[0].size = q->datagram.size();
    slots[0].endpoint = std::move(q->from);
    co_return std::size_t{1};
  }
}

asio::awaitable<base::Error> MemoryBind::send(
    std::span<const std::span<const std::uint8_t>> datagrams, EndpointPtr to) {
  std::shared_ptr<const SendHook> hook;
  {
    std::lock_guard lock(mu_);
    if (!open_) co_return base::closedError();
    hook = hook_;
  }
  if (hook) {
    for (auto d : datagrams) (*hook)(d, *to);
  }
  co_return base::Error();
}

base::Result<EndpointPtr> MemoryBind::parseEndpoint(std::string_view text) {
  if (text.empty()) return base::Error("empty endpoint");
  return EndpointPtr(std::make_shared<TextEndpoint>(text));
}

}  // namespace wgtest
