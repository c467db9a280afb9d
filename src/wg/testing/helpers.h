// Test-only: helpers for the device's tests: IPv4/UDP packets, a binding that records
// what passes through it, and reading values out of a "get" text.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wg/bind.h"
#include "wg/messages.h"

namespace wgtest {

// An IPv4 UDP packet (UDP checksum 0, i.e. none).
inline std::vector<std::uint8_t> udpPacket(std::array<std::uint8_t, 4> src,
                                           std::array<std::uint8_t, 4> dst, std::uint16_t sport,
                                           std::uint16_t dport, std::string_view payload) {
  std::size_t total = 28 + payload.size();
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  std::size_t ulen = 8 + payload.size();
  p[24] = static_cast<std::uint8_t>(ulen >> 8);
  p[25] = static_cast<std::uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// An IPv6 UDP packet (with a zero UDP checksum, which receivers of this
// device's tests do not check).
inline std::vector<std::uint8_t> udp6Packet(std::array<std::uint8_t, 16> src,
                                            std::array<std::uint8_t, 16> dst,
                                            std::string_view payload) {
  std::size_t ulen = 8 + payload.size();
  std::vector<std::uint8_t> p(40 + ulen, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(ulen >> 8);
  p[5] = static_cast<std::uint8_t>(ulen);
  p[6] = 17;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p[44] = static_cast<std::uint8_t>(ulen >> 8);
  p[45] = static_cast<std::uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  return p;
}

// The payload of an IPv4 or IPv6 UDP packet ("" for anything else).
inline std::string udpPayload(const std::vector<std::uint8_t>& p) {
  if (p.size() >= 28 && p[0] >> 4 == 4 && p[9] == 17) return std::string(p.begin() + 28, p.end());
  if (p.size() >= 48 && p[0] >> 4 == 6 && p[6] == 17) return std::string(p.begin() + 48, p.end());
  return {};
}

// The first value of `key` in a "get" text, or "" (peer values: the first peer's).
inline std::string value(const std::string& text, std::string_view key, int nth = 0) {
  std::string want = std::string(key) + "=";
  std::size_t pos = 0;
  while ((pos = text.find(want, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      if (nth-- == 0)
        return text.substr(pos + want.size(), text.find('\n', pos) - pos - want.size());
    }
    pos += want.size();
  }
  return {};
}

// Passes everything to an inner binding and keeps copies of the datagrams.
class RecordingBind : public wg::Bind {
 public:
  explicit RecordingBind(std::shared_ptr<wg::Bind> inner) : inner_(std::move(inner)) {}

  std::vector<std::vector<std::uint8_t>> sent(std::uint32_t type) {
    std::lock_guard lock(mu_);
    return sent_[type];
  }
  // The most datagrams one send call carried.
  std::size_t largestBatch() {
    std::lock_guard lock(mu_);
    return largestBatch_;
  }
  std::vector<std::vector<std::uint8_t>> received(std::uint32_t type) {
    std::lock_guard lock(mu_);
    return received_[type];
  }

  base::Result<Opened> open(std::uint16_t port) override {
    auto opened = inner_->open(port);
    if (!opened) return opened;
    for (wg::ReceiveFn& fn : opened->receivers) {
      fn = [this, fn](std::span<wg::ReceiveSlot> slots)
          -> boost::asio::awaitable<base::Result<std::size_t>> {
        auto got = co_await fn(slots);
        if (got && *got > 0) {
          std::lock_guard lock(mu_);
          auto d = slots[0].buffer.first(slots[0].size);
          received_[wg::messageType(d)].emplace_back(d.begin(), d.end());
        }
        co_return got;
      };
    }
    return opened;
  }
  base::Error close() override { return inner_->close(); }
  boost::asio::awaitable<base::Error> send(std::span<const std::span<const std::uint8_t>> datagrams,
                                           wg::EndpointPtr to) override {
    {
      std::lock_guard lock(mu_);
      for (auto d : datagrams) sent_[wg::messageType(d)].emplace_back(d.begin(), d.end());
      largestBatch_ = std::max(largestBatch_, datagrams.size());
    }
    auto op = inner_->send(datagrams, std::move(to));
    co_return co_await std::move(op);
  }
  base::Result<wg::EndpointPtr> parseEndpoint(std::string_view text) override {
    return inner_->parseEndpoint(text);
  }
  base::Error setMark(std::uint32_t mark) override { return inner_->setMark(mark); }
  std::size_t batchSize() const override { return inner_->batchSize(); }

 private:
  std::shared_ptr<wg::Bind> inner_;
  std::mutex mu_;
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> sent_, received_;
  std::size_t largestBatch_ = 0;
};

// An io_context running on `threads` threads of its own for the life of the
// object.
class IoThread {
 public:
  explicit IoThread(unsigned threads = 1) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThread() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace wgtest
