// Test-only: a stand-in for wintun.dll with the exports this program uses.
// Its "adapter" carries packets over a UDP socket on 127.0.0.1: a packet sent
// into the session goes to the port in BRISEL_WINTUN_PEER, and a datagram
// that reaches the session's socket is the next packet received (so a test
// learns the session's port from the first packet it gets). Set by the test
// in the environment, besides the log and marker of standin_win.h:
//   BRISEL_STANDIN_LOG          gets "create <name> <type> <guid>",
//                               "session <port>" and "close <name>" lines
//   BRISEL_WINTUN_MARKER        while it exists WintunDeleteDriver refuses
//                               with 0xE000023D (across processes)
//   BRISEL_WINTUN_CREATE_DELAY  milliseconds WintunCreateAdapter takes
//   BRISEL_WINTUN_PEER          the UDP port of the test's end
//   BRISEL_WINTUN_MAX_PACKET    bytes above which WintunAllocateSendPacket
//                               refuses a packet (ERROR_INVALID_PARAMETER)

// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <netioapi.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "system/testing/standin_win.h"
#include "system/wintun_abi_win.h"

namespace sys {

struct WintunAdapter {
  std::wstring name;
};

struct WintunSession {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;
  sockaddr_in peer{};
};

}  // namespace sys

namespace {

using sys::WintunAdapterHandle;
using sys::WintunSessionHandle;

constexpr DWORD kInUse = 0xE000023D;
constexpr std::size_t kMaxPacket = 65535;

using sys::standin::env;
using sys::standin::record;

std::mutex logMu;
sys::WintunLoggerCallback logger = nullptr;  // guarded by logMu

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

void say(const wchar_t* message) {
  sys::WintunLoggerCallback log;
  {
    std::lock_guard lock(logMu);
    log = logger;
  }
  if (log) log(0, 0, message);
}

// The marker holds a text of its own for each adapter, so that the IP Helper
// stand-in starts afresh with every new one.
void setMarker(bool present) {
  static std::atomic<unsigned> made{0};
  const std::string path = env("BRISEL_WINTUN_MARKER");
  if (path.empty()) return;
  if (!present) {
    DeleteFileA(path.c_str());
  } else if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fprintf(f, "adapter %lu.%u", GetCurrentProcessId(), ++made);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

__declspec(dllexport) void WINAPI WintunSetLogger(sys::WintunLoggerCallback newLogger) {
  std::lock_guard lock(logMu);
  logger = newLogger;
}

__declspec(dllexport) WintunAdapterHandle WINAPI
    WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* guid) {
  say(L"Creating adapter");
  if (const std::string delay = env("BRISEL_WINTUN_CREATE_DELAY"); !delay.empty()) {
    Sleep(static_cast<DWORD>(std::atoi(delay.c_str())));
  }
  wchar_t guidText[64] = L"";
  if (guid) StringFromGUID2(*guid, guidText, 64);
  record("create " + narrow(name) + " " + narrow(tunnelType) + " " + narrow(guidText));
  setMarker(true);
  return new sys::WintunAdapter{name};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(WintunAdapterHandle adapter) {
  if (!adapter) return;
  record("close " + narrow(adapter->name));
  setMarker(false);
  delete adapter;
}

__declspec(dllexport) BOOL WINAPI WintunDeleteDriver() {
  say(L"Removing driver");
  if (!sys::standin::openAdapter().empty()) {
    SetLastError(kInUse);
    return FALSE;
  }
  say(L"Driver removed");
  return TRUE;
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(WintunAdapterHandle, NET_LUID* luid) {
  luid->Value = sys::standin::kAdapterLuid;
}

__declspec(dllexport) WintunSessionHandle WINAPI
    WintunStartSession(WintunAdapterHandle, DWORD capacity) {
  if (capacity != 0x800000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
  auto* session = new sys::WintunSession;
  session->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof local;
  session->readable = WSACreateEvent();
  if (session->socket == INVALID_SOCKET ||
      bind(session->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(session->socket, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      WSAEventSelect(session->socket, session->readable, FD_READ) != 0) {
    const DWORD code = WSAGetLastError();
    if (session->socket != INVALID_SOCKET) closesocket(session->socket);
    WSACloseEvent(session->readable);
    delete session;
    SetLastError(code);
    return nullptr;
  }
  session->peer.sin_family = AF_INET;
  session->peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  session->peer.sin_port =
      htons(static_cast<u_short>(std::atoi(env("BRISEL_WINTUN_PEER").c_str())));
  record("session " + std::to_string(ntohs(local.sin_port)));
  return session;
}

__declspec(dllexport) void WINAPI WintunEndSession(WintunSessionHandle session) {
  if (!session) return;
  closesocket(session->socket);
  WSACloseEvent(session->readable);
  delete session;
  WSACleanup();
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(WintunSessionHandle session) {
  return session->readable;
}

__declspec(dllexport) BYTE* WINAPI
    WintunReceivePacket(WintunSessionHandle session, DWORD* packetSize) {
  auto* buffer = new BYTE[kMaxPacket];
  auto receive = [&] {
    int got;
    do {  // a reset reports an earlier datagram's ICMP refusal, not a packet
      got = recv(session->socket, reinterpret_cast<char*>(buffer), kMaxPacket, 0);
    } while (got < 0 && WSAGetLastError() == WSAECONNRESET);
    return got;
  };
  int n = receive();
  if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
    // Reset, then look once more: a datagram that came in between has
    // re-armed FD_READ, and one coming after this recv sets the event again.
    WSAResetEvent(session->readable);
    n = receive();
  }
  if (n < 0) {
    const int code = WSAGetLastError();
    delete[] buffer;
    SetLastError(code == WSAEWOULDBLOCK ? ERROR_NO_MORE_ITEMS : ERROR_HANDLE_EOF);
    return nullptr;
  }
  *packetSize = static_cast<DWORD>(n);
  return buffer;
}

__declspec(dllexport) void WINAPI
    WintunReleaseReceivePacket(WintunSessionHandle, const BYTE* packet) {
  delete[] packet;
}

// A send slot: its size in front of the packet's bytes.
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(WintunSessionHandle, DWORD packetSize) {
  const std::string most = env("BRISEL_WINTUN_MAX_PACKET");
  const DWORD limit = most.empty() ? kMaxPacket : static_cast<DWORD>(std::atoi(most.c_str()));
  if (packetSize == 0 || packetSize > limit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* slot = new BYTE[sizeof(DWORD) + packetSize];
  std::memcpy(slot, &packetSize, sizeof packetSize);
  return slot + sizeof(DWORD);
}

__declspec(dllexport) void WINAPI
    WintunSendPacket(WintunSessionHandle session, const BYTE* packet) {
  const BYTE* slot = packet - sizeof(DWORD);
  DWORD size;
  std::memcpy(&size, slot, sizeof size);
  sendto(session->socket, reinterpret_cast<const char*>(packet), static_cast<int>(size), 0,
         reinterpret_cast<const sockaddr*>(&session->peer), sizeof session->peer);
  delete[] slot;
}

}  // extern "C"
