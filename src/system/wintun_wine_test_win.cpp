// The Wintun device and interface under Wine, with the stand-in wintun.dll
// beside this program (wine_test.sh sets the scene). One case per run:
//   device     packets cross both ways through an adapter's session; a
//              pending read ends with the close, which removes the adapter
//   interface  "create" succeeds and "address" fails (Wine lacks the IP
//              Helper address calls); the adapter is closed again
//   missing    without wintun.dll, "create" fails with error win32:126
//   late       a creation past its limit fails the step; the creation task
//              closes the adapter it makes afterwards
//   messages   a driver error's text is UTF-8 also where the system's
//              messages are not ASCII (wine_test.sh runs it in German)
//   batches    a written batch of one TCP flow's segments reaches the peer
//              as one joined packet, sound and in order, beside a datagram
//              passed on as it came; packets the peer sent come out of one
//              batch read, in order, and one too long for a later buffer
//              comes first in the next batch
//   refused    the same with an adapter that refuses large packets
//              (wine_test.sh sets BRISEL_WINTUN_MAX_PACKET): the segments
//              arrive one by one, and a diagnostic line says so
// Exits 0 when every check held, 1 otherwise, 77 when the case cannot run.
// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "reason/diag.h"
#include "system/testing/standin_win.h"
#include "system/wintun_interface.h"
#include "system/wintun_win.h"
#include "wg/bind.h"

namespace {

namespace asio = boost::asio;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::network_v4;

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

std::string standInLog() {
  std::ifstream in(env("BRISEL_STANDIN_LOG"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls the stand-in's log, 20 ms apart, for up to 10 s.
bool logEventually(const std::string& pattern) {
  const std::regex want(pattern);
  for (int i = 0; i < 500; ++i) {
    if (std::regex_search(standInLog(), want)) return true;
    Sleep(20);
  }
  return false;
}

const char* const kCreated = "create Orna Orna \\{AA1A1EFE-C801-4794-9D38-188DE934BC65\\}\n";

// The test's end of the stand-in's packets.
class Peer {
 public:
  Peer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int len = sizeof local;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len);
    DWORD timeout = 10000;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    SetEnvironmentVariableA("BRISEL_WINTUN_PEER", std::to_string(ntohs(local.sin_port)).c_str());
  }
  ~Peer() { closesocket(socket_); }

  // The next datagram from the session (empty after 10 s).
  std::string receive() {
    static char buf[65536];
    int len = sizeof session_;
    const int n =
        recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&session_), &len);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // To the session that sent the last datagram.
  void send(const std::string& packet) {
    sendto(socket_, packet.data(), static_cast<int>(packet.size()), 0,
           reinterpret_cast<const sockaddr*>(&session_), sizeof session_);
  }

 private:
  SOCKET socket_;
  sockaddr_in session_{};
};

// An io_context run by one thread for the test's life.
struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    io.stop();
    thread.join();
  }
};

std::future<base::Result<std::size_t>> startRead(Runner& r, sys::AdapterTun& tun,
                                                 std::vector<std::uint8_t>& buf) {
  return asio::co_spawn(r.io, tun.read(std::span<std::uint8_t>(buf)), asio::use_future);
}

std::string text(const std::vector<std::uint8_t>& buf, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

// An adapter with its session, made with our name, type and GUID (none
// when that failed, which is checked).
std::shared_ptr<sys::AdapterTun> adapter() {
  auto made = sys::wintunDriver()->createAdapter(
      {std::string(sys::kAdapterName), std::string(sys::kTunnelType), sys::kAdapterGuid, 1352});
  check(made.ok(), "createAdapter: " + made.error().text());
  return made ? *made : nullptr;
}

void deviceCase() {
  Peer peer;
  Runner runner;
  std::shared_ptr<sys::AdapterTun> tun = adapter();
  if (!tun) return;
  check(tun->mtu() == 1352, "the MTU as created");
  check(tun->luid() == sys::standin::kAdapterLuid, "the adapter's LUID");
  check(logEventually(kCreated), "the stand-in made the adapter with our name, type and GUID");

  const std::string out = "a packet from the device";
  auto wrote = asio::co_spawn(
      runner.io,
      tun->write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())),
      asio::use_future);
  check(!wrote.get(), "write");
  check(peer.receive() == out, "the written packet reached the peer");

  std::vector<std::uint8_t> buf(2048);
  auto pending = startRead(runner, *tun, buf);  // nothing waits yet: the read waits on the event
  peer.send("a packet from the peer");
  check(pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
        "a waiting read is woken by the packet");
  auto got = pending.get();
  check(got.ok() && text(buf, *got) == "a packet from the peer", "the packet read");

  peer.send("one");
  peer.send("two");
  for (const char* want : {"one", "two"}) {
    auto read = startRead(runner, *tun, buf).get();
    check(read.ok() && text(buf, *read) == want, std::string("read in order: ") + want);
  }

  auto waiting = startRead(runner, *tun, buf);
  tun->close();
  check(waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
        "close wakes a waiting read");
  auto ended = waiting.get();
  check(!ended.ok() && ended.error().is(base::closedError()), "the woken read reports the close");
  check(logEventually("\nclose Orna\n"), "close removed the adapter");
  auto after = asio::co_spawn(
      runner.io,
      tun->write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())),
      asio::use_future);
  check(after.get().is(base::closedError()), "a write after close fails with the close");
}

// RFC 1071, a big-endian word at a time.
std::uint32_t sum16(const std::string& b, std::size_t from, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    sum += std::uint32_t(static_cast<std::uint8_t>(b[from + i])) << 8 |
           static_cast<std::uint8_t>(b[from + i + 1]);
  }
  if (n % 2) sum += std::uint32_t(static_cast<std::uint8_t>(b[from + n - 1])) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}

// Whether the IPv4 header and TCP or UDP checksums of `p` hold.
bool sound(const std::string& p) {
  if (p.size() < 28) return false;
  const std::size_t transport = p.size() - 20;
  const std::uint32_t pseudo =
      sum16(p, 12, 8, static_cast<std::uint8_t>(p[9]) + static_cast<std::uint32_t>(transport));
  return sum16(p, 0, 20) == 0xffff && sum16(p, 20, transport, pseudo) == 0xffff;
}

// An IPv4 packet 10.7.0.9:40000 -> 10.7.0.5:5201 with IP id `id` and sound
// checksums: TCP (ACK, `seq`) or UDP, with `payload`.
std::string packet(bool tcp, std::uint16_t id, std::uint32_t seq, const std::string& payload) {
  const std::size_t header = tcp ? 20 : 8;
  std::string p(20 + header, '\0');
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint32_t>(p.size() + payload.size()));
  put16(p, 4, id);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = tcp ? 6 : 17;
  const char addresses[8] = {10, 7, 0, 9, 10, 7, 0, 5};
  p.replace(12, 8, addresses, 8);
  put16(p, 20, 40000);
  put16(p, 22, 5201);
  if (tcp) {
    put16(p, 24, seq >> 16);
    put16(p, 26, seq);
    p[32] = 0x50;
    p[33] = 0x10;
    put16(p, 34, 500);
  } else {
    put16(p, 24, static_cast<std::uint32_t>(8 + payload.size()));
  }
  p += payload;
  put16(p, 10, ~sum16(p, 0, 20));
  const std::size_t field = tcp ? 36 : 26;
  const std::size_t transport = p.size() - 20;
  put16(p, field,
        ~sum16(p, 20, transport, sum16(p, 12, 8, p[9] + static_cast<std::uint32_t>(transport))));
  return p;
}

void batchesCase(bool refused) {
  std::string lines;
  std::mutex linesMu;
  reason::setDiagnosticSink([&](std::string_view text) {
    std::lock_guard lock(linesMu);
    lines += text;
  });
  Peer peer;
  Runner runner;
  std::shared_ptr<sys::AdapterTun> tun = adapter();
  if (!tun) return;

  constexpr std::size_t kSegments = 40, kSize = 1300;
  std::vector<std::string> in;
  std::string payloads;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::string payload(kSize, static_cast<char>('a' + i % 26));
    payload[0] = static_cast<char>(i);
    payloads += payload;
    in.push_back(packet(true, static_cast<std::uint16_t>(i),
                        static_cast<std::uint32_t>(1000 + i * kSize), payload));
  }
  in.push_back(packet(false, 0, 0, "a datagram"));
  std::vector<std::span<const std::uint8_t>> batch;
  for (const std::string& p : in) {
    batch.emplace_back(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  }
  auto wrote = asio::co_spawn(runner.io, tun->writeBatch(batch), asio::use_future);
  check(!wrote.get(), "writeBatch");
  if (!refused) {
    const std::string joined = peer.receive();
    check(joined.size() == 40 + kSegments * kSize,
          "one joined packet of " + std::to_string(joined.size()) + " bytes");
    check(sound(joined), "its checksums hold");
    check(joined.size() > 40 && joined.substr(40) == payloads, "it carries the payloads in order");
  } else {
    std::size_t same = 0;
    for (std::size_t i = 0; i < kSegments; ++i) same += peer.receive() == in[i];
    check(same == kSegments, "the segments arrived one by one, as they were written: " +
                                 std::to_string(same) + " of " + std::to_string(kSegments));
    check(lines.find("net: wintun: a joined packet was refused (WintunAllocateSendPacket") !=
              std::string::npos,
          "the refusal was traced: " + lines);
  }
  check(peer.receive() == in.back(), "the datagram passed on as it came");
  if (!refused) {
    check(lines.find("net: wintun: TCP segments joined") != std::string::npos,
          "the first joined write was traced: " + lines);
  }

  // Three packets the peer sent, read in one batch once they all wait.
  for (const char* p : {"one", "two", "three"}) peer.send(p);
  Sleep(200);
  std::vector<std::vector<std::uint8_t>> buffers(8, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> rooms(buffers.begin(), buffers.end());
  std::vector<std::size_t> sizes(8);
  auto read = asio::co_spawn(runner.io, tun->readBatch(rooms, sizes), asio::use_future).get();
  check(read.ok() && *read == 3, "one batch read took the three");
  if (read.ok() && *read == 3) {
    check(text(buffers[0], sizes[0]) == "one" && text(buffers[1], sizes[1]) == "two" &&
              text(buffers[2], sizes[2]) == "three",
          "in order");
  }

  // One longer than a later buffer waits, whole, for the next batch's first.
  const std::string longer(1500, 'L');
  peer.send("short");
  peer.send(longer);
  Sleep(200);
  std::vector<std::vector<std::uint8_t>> mixed{std::vector<std::uint8_t>(2048),
                                               std::vector<std::uint8_t>(1000)};
  std::vector<std::span<std::uint8_t>> small(mixed.begin(), mixed.end());
  auto first = asio::co_spawn(runner.io, tun->readBatch(small, sizes), asio::use_future).get();
  check(first.ok() && *first == 1 && text(mixed[0], sizes[0]) == "short",
        "a batch ends before a packet too long for its buffer");
  auto next = asio::co_spawn(runner.io, tun->readBatch(small, sizes), asio::use_future);
  const bool came = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  tun->close();  // ends the read if it still waits
  auto got = next.get();
  check(came && got.ok() && *got == 1 && text(mixed[0], sizes[0]) == longer,
        "which comes first in the next, whole");
  reason::setDiagnosticSink({});
}

base::Error openInterface(sys::Interface& iface) {
  return iface.open(base::Context::background(), make_address_v4("10.7.0.5"), 1352,
                    network_v4(make_address_v4("10.7.0.0"), 16));
}

void interfaceCase() {
  Peer peer;
  asio::io_context io;
  auto iface = sys::createInterface(io.get_executor());
  base::Error err = openInterface(*iface);
  std::printf("open: %s\n", err.text().c_str());
  const auto* step = err.as<sys::StepError>();
  check(step && step->step == "address", "\"create\" succeeded and \"address\" failed");
  check(
      std::regex_match(
          err.text(), std::regex(R"(address: CreateUnicastIpAddressEntry error win32:\d+ \d+ ms)")),
      "the step line names the call");
  check(step && step->err.cause().text().find("UnicastIpAddressEntry") != std::string::npos,
        "the cause names the missing procedure: " + (step ? step->err.cause().text() : ""));
  check(logEventually(std::string(kCreated) + "session \\d+\nclose Orna\n"),
        "the adapter was made and closed again");
  check(openInterface(*iface).text() == "create: context canceled", "the interface stays closed");
}

void missingCase() {
  asio::io_context io;
  auto iface = sys::createInterface(io.get_executor());
  base::Error err = openInterface(*iface);
  std::printf("open: %s\n", err.text().c_str());
  check(
      std::regex_match(err.text(), std::regex(R"(create: tun\.CreateTUN error win32:126 \d+ ms)")),
      "the step line shows error win32:126");
  check(iface->tun() == nullptr, "no device");
}

void lateCase() {
  auto queue = std::make_shared<sys::AdapterQueue>();
  queue->create = std::chrono::milliseconds(200);
  sys::WintunInterface iface(sys::wintunDriver(), sys::windowsIpHelper(), queue);
  base::Error err = openInterface(iface);
  std::printf("open: %s\n", err.text().c_str());
  check(std::regex_match(err.text(), std::regex(R"(create: tun\.CreateTUN timeout \d+ ms)")),
        "the step ran into its limit");
  check(logEventually(std::string(kCreated) + "session \\d+\nclose Orna\n"),
        "the adapter made late was closed");
}

// The system's message for `code` as UTF-8, without its full stop and line
// end.
std::string messageUtf8(DWORD code) {
  wchar_t wide[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, wide, static_cast<DWORD>(std::size(wide)), nullptr);
  while (n > 0 && std::wcschr(L"\r\n .", wide[n - 1])) --n;
  if (n == 0) return {};
  const int size = static_cast<int>(n);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, size, out.data(), bytes, nullptr, nullptr);
  return out;
}

bool validUtf8(const std::string& text) {
  char32_t r;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = base::utf8::decode(text, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Error texts travel as UTF-8 (stderr lines, the host's JSON), whatever the
// system's code page.
int messagesCase() {
  const std::string message = messageUtf8(ERROR_INVALID_FUNCTION);
  const bool ascii = std::all_of(message.begin(), message.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (message.empty() || ascii) {
    std::printf("skipped: the system's message for code 1 is ASCII here: %s\n", message.c_str());
    return 77;
  }
  const std::string text = sys::win32Error("WintunCreateAdapter", ERROR_INVALID_FUNCTION).text();
  check(validUtf8(text), "the error text is UTF-8: " + text);
  check(text.find(message) != std::string::npos,
        "the error text holds the system's message " + message + ": " + text);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "device") {
    deviceCase();
  } else if (which == "interface") {
    interfaceCase();
  } else if (which == "missing") {
    missingCase();
  } else if (which == "late") {
    lateCase();
  } else if (which == "messages") {
    return messagesCase();
  } else if (which == "batches" || which == "refused") {
    batchesCase(which == "refused");
  } else {
    std::fprintf(
        stderr, "usage: wintun_wine_test device|interface|missing|late|messages|batches|refused\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
