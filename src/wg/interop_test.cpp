// Interoperability with Debian's wireguard-go, run as a binary.
//
//   +-------------------- network namespace of the test (only lo) ------------------+
//   |  our Device                                 wireguard-go                      |
//   |  wgtest::MemoryTun (10.251.0.1)  UDP 127.0.0.1:A <-> UDP 127.0.0.1:B   TUN wgiPID      |
//   |                                                                (10.251.0.2/24)|
//   |                                   kernel UDP socket on 10.251.0.2:9000 -------+
//   +-------------------------------------------------------------------------------+
//
// The test process moves itself into a fresh network namespace, so the
// namespace goes away with the last process in it; wireguard-go is killed
// when the test ends or dies. Skips where namespaces, TUN or wireguard-go are
// missing. The rekey test takes over two minutes and runs only with
// BRISEL_SLOW_TESTS=1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "base/runtime.h"
#include "base/testing/async.h"
#include "wg/device.h"
#include "wg/testing/helpers.h"
#include "wg/testing/memory_tun.h"
#include "wg/testing/udp_bind.h"
#include "wg/tun_linux.h"
#include "wg/uapi.h"

namespace wg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using basetest::eventually;
using wgtest::value;

constexpr std::array<std::uint8_t, 4> kOurs = {10, 251, 0, 1};
constexpr std::array<std::uint8_t, 4> kTheirs = {10, 251, 0, 2};

// Runs a program and waits for it; returns its exit status or -1.
int run(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool onPath(const char* program) {
  return run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

// One request over wireguard-go's UAPI socket; "" when it fails.
std::string uapi(const std::string& socketPath, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (reply.find("errno=") == std::string::npos ||
           reply.find("\n\n", reply.find("errno=")) == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

class KernelSocket {
 public:
  KernelSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~KernelSocket() { ::close(fd_); }
  bool bind(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    sockaddr_in a = address(ip, port);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void send(std::array<std::uint8_t, 4> ip, std::uint16_t port, std::string_view payload) {
    sockaddr_in a = address(ip, port);
    sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Waits up to `timeout` for a datagram with exactly `payload`.
  bool receive(std::string_view payload, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == payload) return true;
    }
    return false;
  }

 private:
  static sockaddr_in address(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.data(), 4);
    return a;
  }
  int fd_;
};

// Moves the test into a network namespace of its own (only lo, up), or skips.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
    if (!onPath("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
    originalNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (originalNs_ < 0 || unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    }
    ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
    // Whether this process may make a TUN interface at all (it goes with the object).
    asio::io_context probe;
    auto tun = LinuxTun::create(probe.get_executor(), "wgprobe0", kDefaultMtu);
    if (!tun) GTEST_SKIP() << "TUN interfaces cannot be made here: " << tun.error().text();
  }

  void TearDown() override {
    if (originalNs_ >= 0) {
      setns(originalNs_, CLONE_NEWNET);
      ::close(originalNs_);
    }
  }

  int originalNs_ = -1;
};

// Our TUN device, with the kernel on the other side of it.
TEST_F(NamespaceTest, LinuxTunCarriesPacketsBothWays) {
  wgtest::IoThread io;
  std::string name = "wgt" + std::to_string(getpid());
  auto opened = LinuxTun::create(io.executor(), name, kDefaultMtu);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<LinuxTun> tun = *opened;
  ASSERT_EQ(run({"ip", "addr", "add", "10.252.0.1/24", "dev", name}), 0);
  ASSERT_EQ(run({"ip", "link", "set", name, "up"}), 0);

  // The kernel routes 10.252.0.2 into the TUN device.
  std::promise<std::vector<std::uint8_t>> read;
  asio::co_spawn(
      io.executor(),
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(2048);
        for (;;) {
          auto n = co_await tun->read(buf);
          if (!n) co_return;
          buf.resize(*n);
          if (wgtest::udpPayload(buf) == "to the tun") {
            read.set_value(buf);
            co_return;
          }
          buf.resize(2048);
        }
      },
      asio::detached);
  KernelSocket kernel;
  ASSERT_TRUE(kernel.bind({10, 252, 0, 1}, 7000));
  auto got = read.get_future();
  for (int i = 0; i < 20 && got.wait_for(100ms) != std::future_status::ready; ++i) {
    kernel.send({10, 252, 0, 2}, 7001, "to the tun");  // the first may go before the link is up
  }
  ASSERT_EQ(got.wait_for(1s), std::future_status::ready);
  auto packet = got.get();
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 16, packet.begin() + 20),
            (std::vector<std::uint8_t>{10, 252, 0, 2}));

  // A packet written to it arrives at a kernel socket.
  std::promise<base::Error> wrote;
  asio::co_spawn(
      io.executor(),
      [&]() -> asio::awaitable<void> {
        const auto packet =
            wgtest::udpPacket({10, 252, 0, 2}, {10, 252, 0, 1}, 7001, 7000, "from the tun");
        auto writing = tun->write(packet);
        wrote.set_value(co_await std::move(writing));
      },
      asio::detached);
  EXPECT_FALSE(wrote.get_future().get());
  EXPECT_TRUE(kernel.receive("from the tun", 2s));
  tun->close();
}

// Reads pending and writes starting on four threads while another thread
// closes: close waits for the starts in progress, every task ends with an
// error, and the device is gone once close returns.
TEST_F(NamespaceTest, LinuxTunClosesUnderConcurrentReadsAndWrites) {
  base::Runtime rt(4);
  std::string name = "wgc" + std::to_string(getpid());
  auto opened = LinuxTun::create(rt.executor(), name, kDefaultMtu);
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<LinuxTun> tun = *opened;
  ASSERT_EQ(run({"ip", "addr", "add", "10.253.0.1/24", "dev", name}), 0);
  ASSERT_EQ(run({"ip", "link", "set", name, "up"}), 0);

  constexpr int kTasks = 4;
  std::atomic<int> written{0}, readsClosed{0}, writesFailed{0}, ended{0};
  const auto packet = wgtest::udpPacket({10, 253, 0, 2}, {10, 253, 0, 1}, 7001, 7009, "x");
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&, tun]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(2048);
          for (int k = 0; k < 1'000'000; ++k) {  // the kernel's ICMP answers come in
            auto n = co_await tun->read(buf);
            if (n) continue;
            if (n.error().is(base::closedError())) ++readsClosed;
            break;
          }
          ++ended;
        },
        asio::detached);
    asio::co_spawn(
        rt.executor(),
        [&, tun]() -> asio::awaitable<void> {
          for (int k = 0; k < 1'000'000; ++k) {
            auto e = co_await tun->write(packet);
            if (e) {
              ++writesFailed;
              break;
            }
            ++written;
          }
          ++ended;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return written.load() > 1000; }, 5s));
  tun->close();
  EXPECT_EQ(if_nametoindex(name.c_str()), 0u);
  ASSERT_TRUE(eventually([&] { return ended.load() == 2 * kTasks; }, 5s));
  EXPECT_EQ(readsClosed.load(), kTasks);
  EXPECT_EQ(writesFailed.load(), kTasks);
  auto late = basetest::runOn(rt.executor(), tun->read(std::span<std::uint8_t>()));
  EXPECT_TRUE(!late && late.error().is(base::closedError()));
}

class Interop : public NamespaceTest {
 protected:
  void SetUp() override {
    if (!onPath("wireguard-go")) {
      GTEST_SKIP() << "wireguard-go is not installed (scripts/packages.d/wg.list)";
    }
    NamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    name_ = "wgi" + std::to_string(getpid());
    socketPath_ = "/var/run/wireguard/" + name_ + ".sock";
    startWireguardGo();
    ASSERT_GT(wgPid_, 0);

    theirKey_ = generatePrivateKey();
    io_ = std::make_unique<wgtest::IoThread>();
    tun_ = std::make_shared<wgtest::MemoryTun>(io_->executor(), kDefaultMtu);
    bind_ = std::make_shared<wgtest::RecordingBind>(
        std::make_shared<UdpBind>(io_->executor(), asio::ip::make_address_v4("127.0.0.1")));
    device_ = Device::create(io_->executor(), tun_, bind_, silentLogger());
    device_->setRoaming(false);
    ASSERT_FALSE(device_->ipcSet("private_key=" + hexKey(ourKey_) + "\nlisten_port=0\n"));
    ASSERT_FALSE(device_->up());
    ourPort_ = value(*device_->ipcGet(), "listen_port");

    ASSERT_EQ(setTheirs("private_key=" + hexKey(theirKey_) + "\nlisten_port=0\n" + theirPeer()),
              "errno=0\n\n");
    // wireguard-go opens its socket on its own routine after the set, so
    // its port may show a moment later.
    ASSERT_TRUE(eventually(
        [&] {
          theirPort_ = value(uapi(socketPath_, "get=1\n\n"), "listen_port");
          return !theirPort_.empty();
        },
        5s))
        << "wireguard-go never reported its listen port";
    ASSERT_EQ(run({"ip", "addr", "add", "10.251.0.2/24", "dev", name_}), 0);
    ASSERT_EQ(run({"ip", "link", "set", name_, "up"}), 0);
    ASSERT_FALSE(device_->ipcSet(ourPeer()));
    kernel_.emplace();
    ASSERT_TRUE(kernel_->bind(kTheirs, 9000));
  }

  void TearDown() override {
    if (device_) device_->close();
    device_.reset();
    tun_.reset();
    bind_.reset();
    kernel_.reset();
    io_.reset();  // last: everything above holds timers or sockets on it
    if (wgPid_ > 0) {
      kill(wgPid_, SIGTERM);
      int status;
      for (int i = 0; i < 50 && waitpid(wgPid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      kill(wgPid_, SIGKILL);
      waitpid(wgPid_, &status, 0);
      unlink(socketPath_.c_str());
    }
    NamespaceTest::TearDown();
  }

  void startWireguardGo() {
    std::string log = ::testing::TempDir() + name_ + ".log";
    wgPid_ = fork();
    if (wgPid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("wireguard-go", "wireguard-go", "-f", name_.c_str(), nullptr);
      _exit(127);
    }
    // Its socket's file appears before it listens there (a connection in
    // between is refused), so the wait is for an answer.
    if (!eventually(
            [&] { return uapi(socketPath_, "get=1\n\n").find("errno=0\n") != std::string::npos; },
            5s)) {
      ADD_FAILURE() << "wireguard-go answered nothing on its UAPI socket; see " << log;
    }
  }

  std::string setTheirs(const std::string& body) {
    return uapi(socketPath_, "set=1\n" + body + "\n");
  }
  std::string theirPeer() {
    return "public_key=" + hexKey(publicKey(ourKey_)) + "\nendpoint=127.0.0.1:" + ourPort_ +
           "\nallowed_ip=10.251.0.1/32\n";
  }
  std::string ourPeer() {
    return "public_key=" + hexKey(publicKey(theirKey_)) + "\nendpoint=127.0.0.1:" + theirPort_ +
           "\nallowed_ip=10.251.0.2/32\n";
  }

  bool oursToTheirs(std::string_view payload, std::chrono::milliseconds timeout = 10s) {
    tun_->inject(wgtest::udpPacket(kOurs, kTheirs, 5000, 9000, payload));
    return kernel_->receive(payload, timeout);
  }
  bool theirsToOurs(std::string_view payload, std::chrono::milliseconds timeout = 10s) {
    kernel_->send(kOurs, 5000, payload);
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto got = tun_->take(200ms);
      if (got && wgtest::udpPayload(*got) == payload) return true;
    }
    return false;
  }

  void expectTheirStateShowsTraffic() {
    std::string got = uapi(socketPath_, "get=1\n\n");
    EXPECT_NE(value(got, "last_handshake_time_sec"), "0") << got;
    EXPECT_NE(value(got, "rx_bytes"), "0");
    EXPECT_NE(value(got, "tx_bytes"), "0");
    EXPECT_EQ(value(got, "endpoint"), "127.0.0.1:" + ourPort_);
    EXPECT_NE(got.find("errno=0\n"), std::string::npos);
  }

  // Made once inside the namespace, so that their threads and sockets are there.
  std::unique_ptr<wgtest::IoThread> io_;
  std::shared_ptr<wgtest::MemoryTun> tun_;
  std::shared_ptr<wgtest::RecordingBind> bind_;
  std::shared_ptr<Device> device_;
  Key ourKey_ = generatePrivateKey();
  Key theirKey_{};
  std::string ourPort_, theirPort_;
  std::string name_, socketPath_;
  pid_t wgPid_ = -1;
  std::optional<KernelSocket> kernel_;
};

TEST_F(Interop, WeInitiate) {
  ASSERT_TRUE(oursToTheirs("hello from brisel"));
  EXPECT_TRUE(theirsToOurs("hello from wireguard-go"));
  EXPECT_EQ(bind_->sent(kTypeInitiation).size(), 1u);
  EXPECT_EQ(bind_->received(kTypeResponse).size(), 1u);
  expectTheirStateShowsTraffic();
  std::string ours = *device_->ipcGet();
  EXPECT_NE(value(ours, "last_handshake_time_sec"), "0");
}

TEST_F(Interop, TheyInitiate) {
  ASSERT_TRUE(theirsToOurs("first from wireguard-go"));
  EXPECT_TRUE(oursToTheirs("answer from brisel"));
  EXPECT_TRUE(bind_->sent(kTypeInitiation).empty());
  EXPECT_EQ(bind_->received(kTypeInitiation).size(), 1u);
  EXPECT_EQ(bind_->sent(kTypeResponse).size(), 1u);
  expectTheirStateShowsTraffic();
}

TEST_F(Interop, HandshakeOnRequest) {
  ASSERT_FALSE(device_->sendHandshake(publicKey(theirKey_)));
  EXPECT_TRUE(
      eventually([&] { return value(*device_->ipcGet(), "last_handshake_time_sec") != "0"; }, 5s));
  EXPECT_TRUE(oursToTheirs("on the requested session"));
}

TEST_F(Interop, PeerRemovedAndReadded) {
  ASSERT_TRUE(oursToTheirs("before"));
  ASSERT_FALSE(device_->ipcSet("public_key=" + hexKey(publicKey(theirKey_)) + "\nremove=true\n"));
  EXPECT_FALSE(theirsToOurs("while removed", 1500ms));
  ASSERT_FALSE(device_->ipcSet(ourPeer()));
  EXPECT_TRUE(oursToTheirs("after re-adding"));
  EXPECT_TRUE(theirsToOurs("and back"));
  EXPECT_EQ(bind_->sent(kTypeInitiation).size(), 2u);
}

TEST_F(Interop, CookieUnderLoad) {
  device_->setUnderLoad(true);
  ASSERT_TRUE(theirsToOurs("through the cookie", 20s));
  auto inits = bind_->received(kTypeInitiation);
  ASSERT_GE(inits.size(), 2u);
  auto mac2 = [](const std::vector<std::uint8_t>& m) {
    return std::any_of(m.begin() + 132, m.end(), [](std::uint8_t b) { return b != 0; });
  };
  EXPECT_FALSE(mac2(inits.front()));
  EXPECT_TRUE(mac2(inits.back()));
  EXPECT_GE(bind_->sent(kTypeCookieReply).size(), 1u);
  EXPECT_EQ(bind_->sent(kTypeResponse).size(), 1u);
  EXPECT_TRUE(oursToTheirs("after the cookie"));
}

TEST_F(Interop, RekeyWithTrafficFlowing) {
  if (!std::getenv("BRISEL_SLOW_TESTS"))
    GTEST_SKIP() << "slow (over two minutes): set BRISEL_SLOW_TESTS=1";
  ASSERT_TRUE(oursToTheirs("start"));
  std::string first = value(uapi(socketPath_, "get=1\n\n"), "last_handshake_time_sec");
  auto end = std::chrono::steady_clock::now() + kRekeyAfterTime + 15s;
  int lost = 0, sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string n = "packet " + std::to_string(sent++);
    if (!oursToTheirs(n, 2s)) ++lost;
    if (!theirsToOurs(n + " back", 2s)) ++lost;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_GE(bind_->sent(kTypeInitiation).size(), 2u);
  EXPECT_NE(value(uapi(socketPath_, "get=1\n\n"), "last_handshake_time_sec"), first);
}

}  // namespace
}  // namespace wg
