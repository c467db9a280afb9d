#include "wg/testing/memory_tun.h"

#include <cstring>

namespace wgtest {

using namespace wg;

namespace asio = boost::asio;

MemoryTun::MemoryTun(asio::any_io_executor executor, int mtu)
    : in_(std::move(executor)), mtu_(mtu) {}

void MemoryTun::inject(std::vector<std::uint8_t> packet) { in_.push(std::move(packet)); }

void MemoryTun::injectAll(std::vector<std::vector<std::uint8_t>> packets) {
  in_.pushAll(std::move(packets));
}

std::optional<std::vector<std::uint8_t>> MemoryTun::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!written_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

void MemoryTun::fail(base::Error err) {
  std::function<void(base::Error)> handler;
  {
    std::lock_guard lock(mu_);
    handler = onFailure_;
  }
  if (handler) handler(std::move(err));
}

asio::awaitable<base::Result<std::size_t>> MemoryTun::read(std::span<std::uint8_t> packet) {
  auto p = co_await in_.next();
  if (!p) co_return base::closedError();
  std::size_t n = std::min(p->size(), packet.size());
  std::memcpy(packet.data(), p->data(), n);
  co_return n;
}

std::optional<std::size_t> MemoryTun::tryRead(std::span<std::uint8_t> packet) {
  auto p = in_.tryNext();
  if (!p) return std::nullopt;
  std::size_t n = std::min(p->size(), packet.size());
  std::memcpy(packet.data(), p->data(), n);
  return n;
}

asio::awaitable<base::Error> MemoryTun::write(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return base::closedError();
    out_.emplace_back(packet.begin(), packet.end());
  }
  written_.notify_all();
  co_return base::Error();
}

void MemoryTun::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  in_.close();
}

void MemoryTun::onFailure(std::function<void(base::Error)> handler) {
  std::lock_guard lock(mu_);
  onFailure_ = std::move(handler);
}

}  // namespace wgtest
