// Engines in system mode on Linux: each node's TUN device in a network
// namespace of its own, the engines themselves (relay server, path sockets,
// runtime) in a third, so packets between the node addresses can only travel
// through the WireGuard tunnel and the receiving node's packet filter.
//
//   namespace A: bsa<pid> 10.254.0.1/24          namespace B: bsb<pid> 10.254.0.2/24
//            |  tun fd                                     |  tun fd
//   hub namespace: engine A <-- relay server on 127.0.0.1 --> engine B
//
// Skips where namespaces or TUN devices cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "base/runtime.h"
#include "base/testing/async.h"
#include "engine/engine.h"
#include "engine/testing/texts.h"
#include "relay_server.h"
#include "system/interface_linux.h"
#include "system/rtnetlink.h"
#include "wg/crypto.h"
#include "wg/uapi.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// A namespace file descriptor, closed with the object.
struct Namespace {
  int fd = -1;
  ~Namespace() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
  }
};

sockaddr_in socketAddress(ip::address_v4 address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(address.to_uint());
  return at;
}

// Waits up to `limit` for `events` on `fd`; whether they came.
bool await(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & events);
}

// A TCP socket of the namespace the calling thread was in when it was made,
// closed with the object.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Socket() = default;
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }

  bool bind(ip::address_v4 address, std::uint16_t port) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto at = socketAddress(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  bool listen(ip::address_v4 address, std::uint16_t port) {
    return bind(address, port) && ::listen(fd, 8) == 0;
  }
  // 0 once connected, the socket's error, or ETIMEDOUT after `limit`.
  int connect(ip::address_v4 to, std::uint16_t port, std::chrono::milliseconds limit) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto at = socketAddress(to, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    if (!await(fd, POLLOUT, limit)) return ETIMEDOUT;
    int err = 0;
    socklen_t size = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return err;
  }
  // The next connection of a listening socket within `limit`, or -1.
  int accept(std::chrono::milliseconds limit, ip::address_v4* from) {
    if (!await(fd, POLLIN, limit)) return -1;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (conn >= 0 && from) *from = ip::address_v4(ntohl(peer.sin_addr.s_addr));
    return conn;
  }
};

// What `fd` receives within five seconds, up to 64 bytes.
std::string receive(int fd) {
  if (!await(fd, POLLIN, 5000ms)) return "(nothing)";
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "(" + std::to_string(n) + ")";
}

struct SystemNode {
  wg::Key priv = wg::generatePrivateKey();
  wg::Key pub = wg::publicKey(priv);
  ip::address_v4 address;
  std::string name;
  Namespace ns;
  std::shared_ptr<Engine> engine;
};

class EngineSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
    if (!original_.open() || unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a network namespace (needs CAP_SYS_ADMIN): "
                   << std::strerror(errno);
    }
    ASSERT_TRUE(hub_.open());
    // The relay server listens on the hub's loopback, down in a new namespace.
    auto rtnl = sys::Rtnetlink::create();
    ASSERT_TRUE(rtnl) << rtnl.error().text();
    ASSERT_FALSE((*rtnl)->setUp(static_cast<int>(if_nametoindex("lo")), 65536));
    // Made after the move, so that the runtime's threads are in the hub too.
    rt_ = std::make_unique<base::Runtime>();
    auto s =
        relay::Server::create(rt_->executor(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0),
                              ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
  }

  void TearDown() override {
    if (original_.fd < 0 || hub_.fd < 0) return;
    setns(hub_.fd, CLONE_NEWNET);
    for (SystemNode* n : {&a_, &b_}) {
      if (n->engine) run(n->engine->close());
      n->engine.reset();  // before the runtime its parts were made on
    }
    if (server_) server_->stop();
    server_.reset();
    rt_.reset();
    setns(original_.fd, CLONE_NEWNET);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return basetest::runOn(rt_->executor(), std::move(op), 30s);
  }

  // Runs `fn` on the test thread inside `ns`, then returns to the hub.
  void inside(const Namespace& ns, const std::function<void()>& fn) {
    ASSERT_EQ(setns(ns.fd, CLONE_NEWNET), 0) << std::strerror(errno);
    fn();
    ASSERT_EQ(setns(hub_.fd, CLONE_NEWNET), 0) << std::strerror(errno);
  }

  // The node's interface in a namespace of its own, and its engine in the hub.
  void make(SystemNode& n, const char* prefix, const char* address) {
    n.address = ip::make_address_v4(address);
    n.name = prefix + std::to_string(getpid());
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(n.ns.open());
    // The engine opens the interface here, so its device is in the node's
    // namespace; its sockets open later, on the hub's threads.
    Engine::Options options;
    options.address = n.address;
    options.network = ip::make_network_v4("10.254.0.0/24");
    options.tcp = true;
    options.sys = std::make_shared<sys::LinuxInterface>(rt_->executor(), n.name);
    auto e = Engine::create(base::Context::background(), rt_->executor(), options);
    ASSERT_EQ(setns(hub_.fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(e) << e.error().text();
    n.engine = *e;
  }

  // Both nodes configured for each other and on the relay.
  void connectPair() {
    ASSERT_NO_FATAL_FAILURE(make(a_, "bsa", "10.254.0.1"));
    ASSERT_NO_FATAL_FAILURE(make(b_, "bsb", "10.254.0.2"));
    for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      ASSERT_FALSE(self->engine->set("private_key=" + wg::hexKey(self->priv) +
                                     "\nreplace_peers=true\n" +
                                     enginetest::peerText(other->pub, other->address)));
      auto exp = std::chrono::system_clock::now() + 1h;
      ASSERT_FALSE(run(self->engine->relay(base::Context::background(), server_->url(), "",
                                           enginetest::labHello(self->pub, exp), exp)));
    }
  }

  // A socket of `n`'s namespace listening on its address and `port`.
  Socket listenOn(const SystemNode& n, std::uint16_t port) {
    std::optional<Socket> s;
    inside(n.ns, [&] { s.emplace(); });
    EXPECT_TRUE(s->listen(n.address, port)) << std::strerror(errno);
    return std::move(*s);
  }

  // Connects from A's address to `port` of B's: 0 or the socket's error.
  int connectAToB(Socket& s, std::uint16_t port, std::chrono::milliseconds limit) {
    std::optional<Socket> made;
    inside(a_.ns, [&] { made.emplace(); });
    s = std::move(*made);
    EXPECT_TRUE(s.bind(a_.address, 0)) << std::strerror(errno);
    return s.connect(b_.address, port, limit);
  }

  Namespace original_, hub_;
  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<relay::Server> server_;
  SystemNode a_, b_;
};

// Ordinary sockets on the two nodes talk TCP through the tunnel; B's filter
// drops the opening segment to a port it does not list until setFilter lists it.
TEST_F(EngineSystem, TcpBetweenNodeAddressesPassesTheFilterOnlyToListedPorts) {
  ASSERT_NO_FATAL_FAILURE(connectPair());
  EXPECT_EQ(a_.engine->interfaceName(), a_.name);
  EXPECT_EQ(a_.engine->mtu(), Engine::kDefaultMtu);
  Socket listed = listenOn(b_, 8001), unlisted = listenOn(b_, 8002);
  ASSERT_FALSE(b_.engine->setFilter(Filter{false, {8001}}));

  // The first SYN waits in the device for the handshake; TCP sends it again.
  Socket client;
  ASSERT_EQ(connectAToB(client, 8001, 20000ms), 0) << std::strerror(errno);
  ip::address_v4 from;
  int conn = listed.accept(5000ms, &from);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(from, a_.address);
  ASSERT_EQ(::send(client.fd, "ping", 4, 0), 4);
  EXPECT_EQ(receive(conn), "ping");
  ASSERT_EQ(::send(conn, "pong", 4, 0), 4);
  EXPECT_EQ(receive(client.fd), "pong");
  ::close(conn);

  // The tunnel is up: only B's filter stands between A and port 8002. Two
  // seconds cover the SYN and its first retransmission.
  Socket refused;
  EXPECT_EQ(connectAToB(refused, 8002, 2000ms), ETIMEDOUT);
  EXPECT_LT(unlisted.accept(0ms, nullptr), 0) << "a SYN to an unlisted port got through";

  ASSERT_FALSE(b_.engine->setFilter(Filter{false, {8001, 8002}}));
  Socket admitted;
  ASSERT_EQ(connectAToB(admitted, 8002, 20000ms), 0) << std::strerror(errno);
  conn = unlisted.accept(5000ms, nullptr);
  EXPECT_GE(conn, 0);
  if (conn >= 0) ::close(conn);
}

// Without a stack and a TCP module, what needs them fails with its error;
// dial uses the operating system's TCP (here to the hub's loopback,
// which no user-space stack could reach).
TEST_F(EngineSystem, SystemModeDialsThroughTheOsAndRefusesNetstackOperations) {
  ASSERT_NO_FATAL_FAILURE(make(a_, "bsa", "10.254.0.1"));
  const std::string want = "brisel: netstack is not used in system mode";
  std::vector<std::uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(run(a_.engine->listenUDP(7000, [](auto, auto, auto) {})).text(), want);
  EXPECT_EQ(run(a_.engine->sendUDP(b_.address, 7000, bytes)).text(), want);
  auto exposed = run(a_.engine->expose(0, "127.0.0.1:80"));
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error().text(), want);
  auto connected = run(a_.engine->connect(0, ip::make_address_v4("10.254.0.2"), 80));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), want);
  run(a_.engine->unexpose(80));  // nothing to undo

  Socket web;
  ASSERT_TRUE(web.listen(ip::make_address_v4("127.0.0.1"), 8080)) << std::strerror(errno);
  std::string got = run([&]() -> asio::awaitable<std::string> {
    auto ctx = base::Context::withTimeout(base::Context::background(), 10s);
    auto dial = a_.engine->dial(ctx, {ip::make_address("127.0.0.1"), 8080});
    auto stream = co_await std::move(dial);
    if (!stream) co_return "dial: " + stream.error().text();
    auto write = asio::async_write(*stream, asio::buffer("hi", 2), base::use_nothrow);
    auto [ec, n] = co_await std::move(write);
    co_return ec ? "write: " + ec.message() : "written";
  }());
  EXPECT_EQ(got, "written");
  int conn = web.accept(5000ms, nullptr);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(receive(conn), "hi");
  ::close(conn);

  auto refused = run([&]() -> asio::awaitable<base::Error> {
    auto dial = a_.engine->dial(base::Context::background(), {ip::make_address("127.0.0.1"), 8081});
    auto stream = co_await std::move(dial);
    co_return stream ? base::Error() : stream.error();
  }());
  EXPECT_EQ(refused.text(), std::strerror(ECONNREFUSED));
}

// stop() removes the interface from its namespace; close() ends the device.
TEST_F(EngineSystem, StopRemovesTheInterfaceAndCloseEndsTheDevice) {
  ASSERT_NO_FATAL_FAILURE(make(a_, "bsa", "10.254.0.1"));
  unsigned index = 0;
  inside(a_.ns, [&] { index = if_nametoindex(a_.name.c_str()); });
  EXPECT_NE(index, 0u);
  run(a_.engine->stop());
  inside(a_.ns, [&] { index = if_nametoindex(a_.name.c_str()); });
  EXPECT_EQ(index, 0u) << "the interface outlived stop()";
  EXPECT_EQ(a_.engine->set("").text(), "set: engine stopped");
  run(a_.engine->close());
  EXPECT_TRUE(a_.engine->done().raised());
  run(a_.engine->close());
}

}  // namespace
}  // namespace engine
