#include "wg/memory_tun.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace wg {

namespace asio = boost::asio;

MemoryTun::MemoryTun(asio::any_io_executor executor, int mtu)
    : executor_(std::move(executor)), mtu_(mtu) {}

void MemoryTun::inject(std::vector<std::uint8_t> packet) {
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(packet));
    wake = wake_;
  }
  if (wake) asio::post(executor_, [wake] { wake->cancel(); });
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
  for (;;) {
    std::shared_ptr<asio::steady_timer> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return closedError();
      if (!in_.empty()) {
        auto p = std::move(in_.front());
        in_.pop_front();
        std::size_t n = std::min(p.size(), packet.size());
        std::memcpy(packet.data(), p.data(), n);
        co_return n;
      }
      wake_ = std::make_shared<asio::steady_timer>(executor_);
      wake_->expires_after(std::chrono::hours(24));
      wake = wake_;
    }
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<base::Error> MemoryTun::write(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return closedError();
    out_.emplace_back(packet.begin(), packet.end());
  }
  written_.notify_all();
  co_return base::Error();
}

void MemoryTun::close() {
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = wake_;
  }
  if (wake) asio::post(executor_, [wake] { wake->cancel(); });
}

void MemoryTun::onFailure(std::function<void(base::Error)> handler) {
  std::lock_guard lock(mu_);
  onFailure_ = std::move(handler);
}

}  // namespace wg
