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
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "system/standin_win.h"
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
    char buf[2048];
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

void deviceCase() {
  Peer peer;
  Runner runner;
  auto made = sys::wintunDriver()->createAdapter(
      {std::string(sys::kAdapterName), std::string(sys::kTunnelType), sys::kAdapterGuid, 1352});
  check(made.ok(), "createAdapter: " + made.error().text());
  if (!made) return;
  std::shared_ptr<sys::AdapterTun> tun = *made;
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
  check(!ended.ok() && ended.error().is(wg::closedError()), "the woken read reports the close");
  check(logEventually("\nclose Orna\n"), "close removed the adapter");
  auto after = asio::co_spawn(
      runner.io,
      tun->write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())),
      asio::use_future);
  check(after.get().is(wg::closedError()), "a write after close fails with the close");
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
  } else {
    std::fprintf(stderr, "usage: wintun_wine_test device|interface|missing|late|messages\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
