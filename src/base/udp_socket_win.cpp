// Windows: the descriptor blocks (the completion port reads it), so nothing
// is read without a wait and reads are never coalesced. A batch leaves in
// segmented sends (UDP_SEND_MSG_SIZE, given with each send, never left set
// on the socket) where a probe found them to work: once per process, two
// datagrams sent as one run between two sockets on 127.0.0.1 must arrive as
// two. Some systems take the option and send the run as one datagram; there,
// and where the system refuses it, a batch goes one datagram at a time.
// clang-format off
#include <winsock2.h>  // before windows.h
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <array>
#include <cstring>

#include "base/udp_socket.h"

namespace base {

namespace {

// Not in every SDK's headers.
constexpr int kUdpSendMessageSize = 2;  // UDP_SEND_MSG_SIZE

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

bool probeSegmentedSends() {
  SOCKET a = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKET b = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  bool works = false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof at;
  DWORD wait = 1000;
  if (a != INVALID_SOCKET && b != INVALID_SOCKET &&
      bind(b, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(b, reinterpret_cast<sockaddr*>(&at), &length) == 0 &&
      setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) ==
          0) {
    const std::array<std::uint8_t, 100> first{1}, second{2};
    const std::array<SharedUdpSocket::Datagram, 2> run{first, second};
    if (sendRun(a, run, first.size(), reinterpret_cast<sockaddr*>(&at), length) == 0) {
      works = true;
      for (const auto& want : run) {
        char got[512];
        const int n = recv(b, got, sizeof got, 0);
        works = works && n == static_cast<int>(want.size()) &&
                std::memcmp(got, want.data(), want.size()) == 0;
      }
    }
  }
  if (a != INVALID_SOCKET) closesocket(a);
  if (b != INVALID_SOCKET) closesocket(b);
  return works;
}

}  // namespace

bool SharedUdpSocket::segmentedSendsWork() {
  static const bool works = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    const bool ok = probeSegmentedSends();
    WSACleanup();
    return ok;
  }();
  return works;
}

std::size_t SharedUdpSocket::tryReceiveFrom(asio::mutable_buffer, Endpoint&,
                                            boost::system::error_code& ec, std::size_t* segment) {
  if (segment) *segment = 0;
  ec = asio::error::would_block;
  return 0;
}

bool SharedUdpSocket::coalesceReads() { return false; }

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
