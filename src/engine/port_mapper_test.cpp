// The port mapper against a PCP server of the test on 127.0.0.1, and
// against a port where nobody listens.
#include "engine/port_mapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/testing/async.h"
#include "engine/testing/port_map.h"
#include "reason/diag.h"
#include "wg/testing/helpers.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using basetest::eventually;
using Bytes = std::vector<std::uint8_t>;

class PortMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reason::setDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      trace_.emplace_back(line);
    });
    server_.non_blocking(true);
  }
  void TearDown() override {
    mapper_->stop();
    reason::setDiagnosticSink({});
  }

  // The next request the server got, and where from.
  std::optional<std::pair<Bytes, Addr>> request() {
    std::optional<std::pair<Bytes, Addr>> got;
    eventually([&] {
      std::array<std::uint8_t, 256> buf;
      Addr from;
      boost::system::error_code ec;
      std::size_t n = server_.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) got.emplace(Bytes(buf.begin(), buf.begin() + n), from);
      return got.has_value();
    });
    return got;
  }
  bool traced(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& line : trace_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::optional<Addr> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

  asio::io_context io_;  // the server's socket, read without waiting
  ip::udp::socket server_{io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  std::mutex mu_;
  std::vector<std::string> trace_;
  std::optional<Addr> told_;
  std::atomic<int> tellings_{0};
  wgtest::IoThread thread_;
  std::shared_ptr<PortMapper> mapper_ = PortMapper::create(thread_.executor(), [this](auto a) {
    std::lock_guard lock(mu_);
    told_ = a;
    ++tellings_;
  });
};

TEST_F(PortMapperTest, MapsWithPcpTellsTheMappingAndDeletesItAtTheEnd) {
  const Addr server = server_.local_endpoint();
  mapper_->map(server, 40404, false);
  auto asked = request();
  ASSERT_TRUE(asked);
  auto& [req, from] = *asked;
  ASSERT_EQ(req.size(), kPcpMapSize);
  EXPECT_EQ(req[0], 2);
  // The client address in the request is the source's.
  EXPECT_EQ(Bytes(req.begin() + 20, req.begin() + 24), (Bytes{127, 0, 0, 1}));

  const Addr mapped(ip::make_address("100.0.0.11"), 40001);
  server_.send_to(asio::buffer(enginetest::pcpSuccess(req, mapped)), from);
  ASSERT_TRUE(eventually([&] { return told() == mapped; }));
  EXPECT_EQ(mapper_->mapped(), mapped);
  EXPECT_TRUE(traced("net: port mapping: PCP from 127.0.0.1:"));
  EXPECT_TRUE(traced("success (0): 100.0.0.11:40001 for 7200 s"));

  mapper_->map(server, 40404, false);  // the same again: nothing new
  mapper_->stop();
  auto deletion = request();
  ASSERT_TRUE(deletion);
  EXPECT_EQ(deletion->first.size(), kPcpMapSize);
  EXPECT_EQ(Bytes(deletion->first.begin() + 4, deletion->first.begin() + 8), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(deletion->first.begin() + 24, deletion->first.begin() + 36),
            Bytes(req.begin() + 24, req.begin() + 36));  // the mapping's nonce
  EXPECT_TRUE(traced("deleting the mapping 100.0.0.11:40001"));
  EXPECT_EQ(tellings_, 1);
}

TEST_F(PortMapperTest, APortNobodyListensOnEndsTheRoundAtOnce) {
  Addr closed = server_.local_endpoint();
  server_.close();
  mapper_->map(closed, 40404, false);
  ASSERT_TRUE(eventually([&] { return traced("port unreachable"); }));
  EXPECT_TRUE(eventually([&] { return traced("asking again in 300 s"); }));
  EXPECT_EQ(mapper_->mapped(), std::nullopt);
  EXPECT_EQ(tellings_, 0);
}

}  // namespace
}  // namespace engine
