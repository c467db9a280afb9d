// TCP across two nodes started with -tcp: a local client on 127.0.0.1 reaches
// a local server through tcp-connect on A, the tunnel, and tcp-expose on B;
// bytes flow both ways and a half close travels through.
//
//   client --> 127.0.0.1:M (A tcp-connect) ==tunnel==> 10.0.0.2:N (B tcp-expose) --> 127.0.0.1:S
//   server
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "two_nodes.h"

namespace linetest {
namespace {

// A blocking loopback socket, closed with its owner.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

Socket listenLoopback(std::uint16_t& port) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) || listen(s.fd, 4) ||
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len)) {
    throw std::runtime_error("listen");
  }
  port = ntohs(sa.sin_port);
  return s;
}

bool readable(const Socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads until `n` bytes or the end of the stream, each wait bounded.
std::string readUpTo(const Socket& s, std::size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n && readable(s, 10s)) {
    const ssize_t k = read(s.fd, buf, std::min(sizeof buf, n - got.size()));
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got;
}

// True when the peer has closed its sending side (a read gives 0 in time).
bool endsWithin(const Socket& s, std::chrono::milliseconds limit) {
  char c;
  return readable(s, limit) && read(s.fd, &c, 1) == 0;
}

void writeAll(const Socket& s, const std::string& data) {
  ASSERT_EQ(write(s.fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

TEST_F(TwoNodes, TcpAcrossTheNodesWithHalfClose) {
  start({"-tcp"});
  join(relay);
  std::uint16_t serverPort = 0;
  Socket server = listenLoopback(serverPort);

  const std::string exposed = b->cmd("tcp-expose 0 127.0.0.1:" + std::to_string(serverPort));
  ASSERT_EQ(exposed.rfind("ok ", 0), 0u) << exposed;
  const std::string overlayPort = exposed.substr(3);
  const std::string forwarded = a->cmd("tcp-connect 0 10.0.0.2:" + overlayPort);
  ASSERT_EQ(forwarded.rfind("ok ", 0), 0u) << forwarded;
  const auto localPort = static_cast<std::uint16_t>(std::stoul(forwarded.substr(3)));

  Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(localPort);
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  writeAll(client, "hello through the tunnel");

  ASSERT_TRUE(readable(server, 20s)) << "the forwarded connection reaches the server";
  Socket conn(accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.fd, 0);
  EXPECT_EQ(readUpTo(conn, 24), "hello through the tunnel");

  // A bigger answer than one segment, in both directions.
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  std::thread writer([&] { writeAll(conn, big); });
  EXPECT_TRUE(readUpTo(client, big.size()) == big) << "the big answer arrives whole";
  writer.join();

  // The client's half close reaches the server, which can still answer.
  ASSERT_EQ(shutdown(client.fd, SHUT_WR), 0);
  EXPECT_TRUE(endsWithin(conn, 10s)) << "the server sees the client's end";
  writeAll(conn, "bye");
  EXPECT_EQ(readUpTo(client, 3), "bye");
  ::close(std::exchange(conn.fd, -1));
  EXPECT_TRUE(endsWithin(client, 10s)) << "the client sees the server's end";

  EXPECT_EQ(a->close(), 0);
  EXPECT_EQ(b->close(), 0);
  Socket late(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_NE(connect(late.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
      << "the forwarder's listener ends with the process";
}

}  // namespace
}  // namespace linetest
