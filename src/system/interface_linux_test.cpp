// The Linux system interface in a network namespace of the test's own: the
// device as the kernel sees it (address, prefix, MTU, up), packets from the
// tunnel reaching the node's sockets, removal on close, and failed steps.
// Skips where namespaces or TUN devices cannot be made.
#include "system/interface_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <optional>
#include <thread>

#include "base/testing/async.h"
#include "system/rtnetlink.h"
#include "wg/testing/helpers.h"

namespace sys {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Link {
  int mtu = 0;
  bool up = false;
};

// The link's MTU and up flag as the kernel reports them; none when it is gone.
std::optional<Link> link(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  std::optional<Link> found;
  if (ioctl(fd, SIOCGIFMTU, &ifr) == 0) {
    found = Link{ifr.ifr_mtu, false};
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) found->up = (ifr.ifr_flags & IFF_UP) != 0;
  }
  ::close(fd);
  return found;
}

// The IPv4 addresses of the link, as "a.b.c.d/prefix".
std::vector<std::string> addresses(const std::string& name) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    auto ip = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    auto mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    out.push_back(asio::ip::address_v4(ntohl(ip)).to_string() + "/" +
                  std::to_string(__builtin_popcount(mask)));
  }
  freeifaddrs(list);
  return out;
}

// Moves the test into a network namespace of its own, or skips; the threads
// the test starts afterwards are in it too.
class SystemLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
    originalNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (originalNs_ < 0 || unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a network namespace (needs CAP_SYS_ADMIN): "
                   << std::strerror(errno);
    }
    io_ = std::make_unique<wgtest::IoThread>();
  }

  void TearDown() override {
    io_.reset();
    if (originalNs_ >= 0) {
      setns(originalNs_, CLONE_NEWNET);
      ::close(originalNs_);
    }
  }

  static std::string name() { return "bsl" + std::to_string(getpid()); }
  static asio::ip::address_v4 address() { return asio::ip::make_address_v4("10.254.0.1"); }
  static asio::ip::network_v4 network() { return asio::ip::make_network_v4("10.254.0.0/24"); }

  // An interface opened with the test's name and address, or the failure.
  std::shared_ptr<LinuxInterface> opened(int mtu = 0) {
    auto sys = std::make_shared<LinuxInterface>(io_->executor(), name());
    base::Error e = sys->open(base::Context::background(), address(), mtu, network());
    EXPECT_FALSE(e) << e.text();
    return e ? nullptr : sys;
  }

  int originalNs_ = -1;
  std::unique_ptr<wgtest::IoThread> io_;
};

TEST_F(SystemLinux, DeviceCarriesTheAddressAndIsRemovedOnClose) {
  struct Case {
    int mtu;
    std::optional<asio::ip::network_v4> network;
    int wantMtu;
    std::string wantAddress;
  } cases[] = {
      {1400, network(), 1400, "10.254.0.1/24"},
      {0, std::nullopt, kDefaultMtu, "10.254.0.1/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mtu " + std::to_string(c.mtu) + ", address " + c.wantAddress);
    auto sys = std::make_shared<LinuxInterface>(io_->executor(), name());
    EXPECT_EQ(sys->name(), "");
    EXPECT_FALSE(sys->tun());
    base::Error e = sys->open(base::Context::background(), address(), c.mtu, c.network);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(sys->name(), name());
    EXPECT_EQ(addresses(name()), std::vector<std::string>{c.wantAddress});
    auto l = link(name());
    ASSERT_TRUE(l);
    EXPECT_EQ(l->mtu, c.wantMtu);
    EXPECT_TRUE(l->up);
    EXPECT_EQ(sys->tun()->mtu(), c.wantMtu);
    sys->close();
    EXPECT_FALSE(link(name())) << "the device outlived close()";
    sys->close();  // a second close does nothing
  }
}

TEST_F(SystemLinux, TheFixedNameIsThePlatformsInterface) {
  auto sys = createInterface(io_->executor());
  base::Error e = sys->open(base::Context::background(), address(), 0, network());
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(sys->name(), "orna0");
  EXPECT_TRUE(link("orna0"));
  sys->close();
  EXPECT_FALSE(link("orna0"));
}

TEST_F(SystemLinux, PacketsFromTheTunnelReachTheNodesSockets) {
  auto sys = opened();
  ASSERT_TRUE(sys);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7100);
  at.sin_addr.s_addr = htonl(address().to_uint());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);

  auto packet = wgtest::udpPacket({10, 254, 0, 2}, {10, 254, 0, 1}, 7101, 7100, "to the node");
  base::Error wrote = basetest::runOn(io_->executor(), sys->tun()->write(packet));
  EXPECT_FALSE(wrote) << wrote.text();
  char buf[64];
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
  ::close(fd);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "to the node");
  EXPECT_EQ(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)).to_string(), "10.254.0.2");
  EXPECT_EQ(ntohs(from.sin_port), 7101);
  sys->close();
}

// Two TUN devices in two namespaces, joined by a task that hands each batch
// read from one to the other, as the WireGuard device's send and receive
// paths do: a kernel TCP flow (a run of up to 64 KB a read with TSO, joined
// runs on the far side) and UDP sent as one segmented run cross byte for
// byte, with the offloads on and with a plain device.
class TwoDevices : public SystemLinux {
 protected:
  struct Side {
    std::shared_ptr<wg::LinuxTun> tun;
    std::unique_ptr<Rtnetlink> rtnl;
  };

  // A device named `n` with `ip`/24 in the current namespace.
  static std::optional<Side> device(asio::any_io_executor ex, const std::string& n, const char* ip,
                                    bool offload) {
    auto made = wg::LinuxTun::create(ex, n, 1352, offload);
    EXPECT_TRUE(made) << made.error().text();
    auto rtnl = Rtnetlink::create();
    if (!made || !rtnl) return std::nullopt;
    const int index = static_cast<int>(if_nametoindex(n.c_str()));
    base::Error e = (*rtnl)->addAddress(index, asio::ip::make_address_v4(ip), 24);
    if (!e) e = (*rtnl)->setUp(index, 1352);
    EXPECT_FALSE(e) << e.text();
    if (e) return std::nullopt;
    return Side{*made, std::move(*rtnl)};
  }

  // Hands every batch read from `from` to `to` until `from` closes.
  static asio::awaitable<void> forward(std::shared_ptr<wg::LinuxTun> from,
                                       std::shared_ptr<wg::LinuxTun> to) {
    std::vector<std::vector<std::uint8_t>> buffers(64, std::vector<std::uint8_t>(65535));
    std::vector<std::span<std::uint8_t>> rooms(buffers.begin(), buffers.end());
    std::vector<std::size_t> sizes(64);
    std::vector<std::span<const std::uint8_t>> batch;
    for (;;) {
      auto read = from->readBatch(rooms, sizes);
      auto n = co_await std::move(read);
      if (!n) co_return;
      batch.clear();
      for (std::size_t i = 0; i < *n; ++i) batch.push_back(std::span(buffers[i]).first(sizes[i]));
      auto write = to->writeBatch(batch);
      (void)co_await std::move(write);
    }
  }

  static int socketIn(int ns, int type) {
    setns(ns, CLONE_NEWNET);
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }

  static sockaddr_in at(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(asio::ip::make_address_v4(ip).to_uint());
    return a;
  }
};

TEST_F(TwoDevices, CarryTcpAndUdpRunsWhole) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offloads on" : "plain devices");
    const int nsA = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    auto a = device(io_->executor(), name() + "a", "10.254.0.1", offload);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int nsB = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    auto b = device(io_->executor(), name() + "b", "10.254.0.2", offload);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->tun->offloads().tcp, offload);
    EXPECT_EQ(b->tun->offloads().header, offload);
    asio::co_spawn(io_->executor(), forward(a->tun, b->tun), asio::detached);
    asio::co_spawn(io_->executor(), forward(b->tun, a->tun), asio::detached);

    // TCP: 16 MB from A to B.
    constexpr std::size_t kBytes = 16 << 20;
    std::vector<std::uint8_t> sent(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i)
      sent[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    int listener = socketIn(nsB, SOCK_STREAM);
    sockaddr_in server = at("10.254.0.2", 7200);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::vector<std::uint8_t> got;
    std::thread receiver([&] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::vector<std::uint8_t> buf(1 << 16);
      while (got.size() < kBytes) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      ::close(c);
    });
    int client = socketIn(nsA, SOCK_STREAM);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0)
        << std::strerror(errno);
    std::size_t off = 0;
    while (off < kBytes) {
      ssize_t n = ::send(client, sent.data() + off, kBytes - off, 0);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    receiver.join();
    ::close(client);
    ::close(listener);
    EXPECT_EQ(got.size(), kBytes);
    EXPECT_TRUE(got == sent) << "the stream's bytes differ";

    // UDP: 20 datagrams of 1000 bytes in one segmented send.
    int rx = socketIn(nsB, SOCK_DGRAM);
    sockaddr_in udpAt = at("10.254.0.2", 7201);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&udpAt), sizeof udpAt), 0);
    int tx = socketIn(nsA, SOCK_DGRAM);
    int segment = 1000;
    ASSERT_EQ(setsockopt(tx, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    std::vector<std::uint8_t> run(20 * 1000);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i / 1000 + i);
    ASSERT_EQ(
        ::sendto(tx, run.data(), run.size(), 0, reinterpret_cast<sockaddr*>(&udpAt), sizeof udpAt),
        static_cast<ssize_t>(run.size()))
        << std::strerror(errno);
    for (std::size_t i = 0; i < 20; ++i) {
      std::uint8_t buf[2000];
      ssize_t n = ::recv(rx, buf, sizeof buf, 0);
      ASSERT_EQ(n, 1000) << "datagram " << i << ": " << std::strerror(errno);
      EXPECT_TRUE(std::equal(buf, buf + 1000, run.begin() + static_cast<std::ptrdiff_t>(i * 1000)))
          << "datagram " << i;
    }
    ::close(tx);
    ::close(rx);

    a->tun->close();
    b->tun->close();
    setns(nsA, CLONE_NEWNET);
    ::close(nsA);
    ::close(nsB);
  }
}

// Each failure is the step error of its step, closes the interface and
// leaves no device behind.
TEST_F(SystemLinux, FailedStepsAreNamedAndLeaveNoDevice) {
  auto canceled = base::Context::withCancel(base::Context::background());
  canceled.cancel();
  auto closed = std::make_shared<LinuxInterface>(io_->executor(), name());
  closed->close();
  struct Case {
    const char* what;
    base::Context ctx;
    std::shared_ptr<LinuxInterface> sys;  // none: a fresh one named `name`
    std::string name;                     // empty: the test's
    int mtu;
    std::string wantStep;
    std::string wantText;  // its beginning
  } cases[] = {
      {"ended context", canceled, nullptr, "", 0, "create", "create: context canceled"},
      {"closed before", base::Context::background(), closed, "", 0, "create",
       "create: context canceled"},
      {"name too long", base::Context::background(), nullptr, "a-name-far-too-long", 0, "create",
       "create: tun name \"a-name-far-too-long\": "},
      {"MTU beyond the device's", base::Context::background(), nullptr, "", 70000, "up", "up: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = c.name.empty() ? name() : c.name;
    auto sys = c.sys ? c.sys : std::make_shared<LinuxInterface>(io_->executor(), n);
    base::Error e = sys->open(c.ctx, address(), c.mtu, network());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind(c.wantText, 0), 0u) << e.text();
    const StepError* step = e.as<StepError>();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->step, c.wantStep);
    EXPECT_FALSE(link(n));
    // Closed by its failure: a second open fails at once.
    base::Error again = sys->open(base::Context::background(), address(), 0, network());
    EXPECT_EQ(again.text(), "create: context canceled");
    EXPECT_FALSE(link(n));
  }

  // A name already taken by a device of this process.
  auto first = opened();
  ASSERT_TRUE(first);
  auto second = std::make_shared<LinuxInterface>(io_->executor(), name());
  base::Error e = second->open(base::Context::background(), address(), 0, network());
  EXPECT_EQ(e.text().rfind("create: TUNSETIFF: ", 0), 0u) << e.text();
  EXPECT_EQ(addresses(name()), std::vector<std::string>{"10.254.0.1/24"});
  first->close();
}

// The kernel's refusal comes back from the acknowledgement.
TEST_F(SystemLinux, RtnetlinkReportsRefusedRequests) {
  auto rtnl = Rtnetlink::create();
  ASSERT_TRUE(rtnl) << rtnl.error().text();
  const int missing = 1 << 20;
  auto ip = asio::ip::make_address_v4("10.254.0.1");
  EXPECT_EQ((*rtnl)->addAddress(missing, ip, 24).text(), std::strerror(ENODEV));
  EXPECT_EQ((*rtnl)->setUp(missing, 1400).text(), std::strerror(ENODEV));
  EXPECT_EQ((*rtnl)->addAddress(1, ip, 33).text(), "prefix length 33 out of range");
  // lo: the same address twice is refused as existing.
  EXPECT_FALSE((*rtnl)->addAddress(1, ip, 32));
  EXPECT_EQ((*rtnl)->addAddress(1, ip, 32).text(), std::strerror(EEXIST));
}

}  // namespace
}  // namespace sys
