// Windows: the descriptor blocks (the completion port reads it), so nothing
// is read without a wait. Reads go through WSARecvMsg, which also brings the
// size of coalesced datagrams (UDP_COALESCED_INFO) where the socket asked for
// coalesced reads (UDP_RECV_MAX_COALESCED_SIZE). A batch leaves in segmented
// sends (UDP_SEND_MSG_SIZE, given with each send, never left set on the
// socket).
//
// Each of the two is used only where a probe, once per process, found it to
// work between two sockets on 127.0.0.1: a run of two datagrams sent as one
// must arrive as two; two datagrams read with coalescing on must come as two
// reads, or as one that says the size of each. Some systems take the
// options and do neither; there, and where the system refuses them, a batch
// goes one datagram at a time and every read brings one.
// clang-format off
#include <winsock2.h>  // before windows.h
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <array>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <cstring>

#include "base/udp_socket.h"

namespace base {

namespace {

// Not in every SDK's headers.
constexpr int kUdpSendMessageSize = 2;       // UDP_SEND_MSG_SIZE
constexpr int kUdpRecvMaxCoalescedSize = 3;  // UDP_RECV_MAX_COALESCED_SIZE
constexpr int kUdpCoalescedInfo = 3;         // UDP_COALESCED_INFO, a control message
constexpr DWORD kMaxCoalesced = 65527;       // what one IPv4 UDP datagram holds

// WSARecvMsg, which the socket provider hands out; none where it does not.
LPFN_WSARECVMSG recvMsg(SOCKET s) {
  static const LPFN_WSARECVMSG fn = [s] {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG f = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &bytes,
                 nullptr, nullptr) != 0) {
      f = nullptr;
    }
    return f;
  }();
  return fn;
}

// What one WSARecvMsg needs until it completes.
struct ReceiveMsg {
  WSAMSG msg{};
  WSABUF data{};
  alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};

  ReceiveMsg(void* buffer, std::size_t size, sockaddr* from, int fromSize) {
    data.buf = static_cast<char*>(buffer);
    data.len = static_cast<ULONG>(size);
    msg.name = from;
    msg.namelen = fromSize;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control.data();
    msg.Control.len = static_cast<ULONG>(control.size());
  }
  // The size of each coalesced datagram, or 0 when the read holds one.
  std::size_t segment(std::size_t received) {
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != kUdpCoalescedInfo) continue;
      DWORD size = 0;
      std::memcpy(&size, WSA_CMSG_DATA(c), sizeof size);
      if (size > 0 && size < received) return size;
    }
    return 0;
  }
};

// Sends `datagrams` (of `size` bytes each, the last perhaps shorter) as one
// run; a socket error code, or 0.
int sendRun(SOCKET s, std::span<const SharedUdpSocket::Datagram> datagrams, DWORD size,
            const sockaddr* to, int toLength) {
  std::array<WSABUF, 64> buffers;
  for (std::size_t k = 0; k < datagrams.size() && k < buffers.size(); ++k) {
    buffers[k].buf = reinterpret_cast<char*>(const_cast<std::uint8_t*>(datagrams[k].data()));
    buffers[k].len = static_cast<ULONG>(datagrams[k].size());
  }
  alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
  WSAMSG msg{};
  msg.name = const_cast<sockaddr*>(to);
  msg.namelen = toLength;
  msg.lpBuffers = buffers.data();
  msg.dwBufferCount = static_cast<DWORD>(std::min(datagrams.size(), buffers.size()));
  msg.Control.buf = control.data();
  msg.Control.len = static_cast<ULONG>(control.size());
  WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = kUdpSendMessageSize;
  c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
  std::memcpy(WSA_CMSG_DATA(c), &size, sizeof size);
  DWORD sent = 0;
  return WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) == 0 ? 0 : WSAGetLastError();
}

// Two UDP sockets for a probe: `a` to send from, `b` bound on 127.0.0.1
// (`at`) whose reads wait at most a second.
struct LoopbackPair {
  SOCKET a = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKET b = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in at{};
  int length = sizeof at;
  bool ok = false;

  LoopbackPair() {
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    DWORD wait = 1000;
    ok = a != INVALID_SOCKET && b != INVALID_SOCKET &&
         bind(b, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
         getsockname(b, reinterpret_cast<sockaddr*>(&at), &length) == 0 &&
         setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                    sizeof wait) == 0;
  }
  ~LoopbackPair() {
    if (a != INVALID_SOCKET) closesocket(a);
    if (b != INVALID_SOCKET) closesocket(b);
  }
  const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&at); }
};

bool probeSegmentedSends() {
  LoopbackPair p;
  const std::array<std::uint8_t, 100> first{1}, second{2};
  const std::array<SharedUdpSocket::Datagram, 2> run{first, second};
  if (!p.ok || sendRun(p.a, run, first.size(), p.to(), p.length) != 0) return false;
  for (const auto& want : run) {
    char got[512];
    const int n = recv(p.b, got, sizeof got, 0);
    if (n != static_cast<int>(want.size()) || std::memcmp(got, want.data(), want.size()) != 0) {
      return false;
    }
  }
  return true;
}

// Reads on `s` (blocking, with a time limit) until `expected` bytes came: one
// read per datagram, or coalesced reads that say the size of each.
bool readsSayTheirSegments(SOCKET s, std::size_t expected, std::size_t each) {
  const LPFN_WSARECVMSG receive = recvMsg(s);
  if (!receive) return false;
  std::size_t got = 0;
  while (got < expected) {
    std::array<char, 4096> buffer;
    sockaddr_in from{};
    ReceiveMsg m(buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from), sizeof from);
    DWORD n = 0;
    if (receive(s, &m.msg, &n, nullptr, nullptr) != 0 || n == 0) return false;
    const std::size_t segment = m.segment(n);
    if (n != each && segment != each) return false;  // joined without saying so
    got += n;
  }
  return got == expected;
}

bool probeCoalescedReads() {
  LoopbackPair p;
  DWORD most = kMaxCoalesced;
  const std::array<char, 100> datagram{};
  return p.ok &&
         setsockopt(p.b, IPPROTO_UDP, kUdpRecvMaxCoalescedSize,
                    reinterpret_cast<const char*>(&most), sizeof most) == 0 &&
         sendto(p.a, datagram.data(), datagram.size(), 0, p.to(), p.length) ==
             static_cast<int>(datagram.size()) &&
         sendto(p.a, datagram.data(), datagram.size(), 0, p.to(), p.length) ==
             static_cast<int>(datagram.size()) &&
         readsSayTheirSegments(p.b, 2 * datagram.size(), datagram.size());
}

// Runs `probe` once with Winsock started.
bool probed(bool (*probe)()) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  const bool ok = probe();
  WSACleanup();
  return ok;
}

}  // namespace

bool SharedUdpSocket::segmentedSendsWork() {
  static const bool works = probed(probeSegmentedSends);
  return works;
}

std::size_t SharedUdpSocket::tryReceiveFrom(asio::mutable_buffer, Endpoint&,
                                            boost::system::error_code& ec, std::size_t* segment) {
  if (segment) *segment = 0;
  ec = asio::error::would_block;
  return 0;
}

bool SharedUdpSocket::coalesceReads() {
  static const bool works = probed(probeCoalescedReads);
  if (!works || !gate_.enter()) return false;
  DWORD most = kMaxCoalesced;
  const bool on = setsockopt(socket_.native_handle(), IPPROTO_UDP, kUdpRecvMaxCoalescedSize,
                             reinterpret_cast<const char*>(&most), sizeof most) == 0;
  gate_.leave();
  return on;
}

void SharedUdpSocket::startReceiveMsg(asio::mutable_buffer buffer, Endpoint* from,
                                      std::size_t* segment, ReceiveHandler handler) {
  *segment = 0;
  // A type-erased handler runs as it is, on the thread that completes the read.
  auto finish = [h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
    std::move(h)(ec, n);
  };
  const LPFN_WSARECVMSG receive = recvMsg(socket_.native_handle());
  if (!receive) {
    asyncReceiveFrom(buffer, *from, std::move(finish));
    return;
  }
  // The completion may run on another thread at once: only locals from here.
  const std::shared_ptr<SharedUdpSocket> self = shared_from_this();
  if (!gate_.enter()) {
    asio::post(executor_, [finish = std::move(finish)]() mutable {
      finish(boost::system::error_code(asio::error::bad_descriptor), 0);
    });
    return;
  }
  auto m = std::make_shared<ReceiveMsg>(buffer.data(), buffer.size(), from->data(),
                                        static_cast<int>(from->capacity()));
  asio::windows::overlapped_ptr op(
      executor_, [self, m, from, segment, finish = std::move(finish)](boost::system::error_code ec,
                                                                      std::size_t n) mutable {
        if (!ec) {
          from->resize(static_cast<std::size_t>(m->msg.namelen));
          *segment = m->segment(n);
        }
        finish(ec, n);
      });
  DWORD received = 0;
  const int result = receive(socket_.native_handle(), &m->msg, &received, op.get(), nullptr);
  const DWORD code = WSAGetLastError();
  if (result != 0 && code != WSA_IO_PENDING) {
    op.complete(boost::system::error_code(static_cast<int>(code), boost::system::system_category()),
                0);
  } else {
    op.release();
  }
  gate_.leave();
}

boost::system::error_code SharedUdpSocket::sendBatch(std::span<const Datagram> datagrams,
                                                     const Endpoint& to) {
  for (std::size_t i = 0; i < datagrams.size();) {
    const std::size_t j = runEnd(datagrams, i);
    if (j - i < 2 || !segmenting_.load(std::memory_order_relaxed)) {
      if (auto ec = sendTo(asio::buffer(datagrams[i].data(), datagrams[i].size()), to)) return ec;
      ++i;
      continue;
    }
    if (!gate_.enter()) return asio::error::bad_descriptor;
    const int code =
        sendRun(socket_.native_handle(), datagrams.subspan(i, j - i),
                static_cast<DWORD>(datagrams[i].size()), to.data(), static_cast<int>(to.size()));
    gate_.leave();
    if (code == WSAEINVAL || code == WSAENOPROTOOPT || code == WSAEOPNOTSUPP) {
      // No segmentation after all: this run and all later ones go one by one.
      segmenting_.store(false, std::memory_order_relaxed);
      continue;
    }
    if (code) return boost::system::error_code(code, boost::system::system_category());
    i = j;
  }
  return {};
}

}  // namespace base
