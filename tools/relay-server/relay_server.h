// A relay server for tests and the local lab: the relay protocol as the node
// speaks it, over WebSocket, plus the relay's UDP address (STUN binding
// answers and the relay UDP path).
//
// A node connects with the hello {"v":"relay/3","ticket":T}. The lab's
// tickets are {"body":{"subnet":S,"key":K,"exp":E},"sig":G}: K the node's
// WireGuard key in unpadded base64url, E Unix seconds, and G, when the server
// has a secret, the unpadded base64url HMAC-SHA-256 under that secret of the
// body's bytes exactly as sent. Admitted nodes get a 16-byte UDP token, and
// frames go between nodes of one subnet by key; a newer connection of the
// same key replaces the older one, which is told "replaced".
//
// Fault injection: `drop` ends a node's connection abruptly, `replace` tells
// it "replaced" and ends it, `silence` stops everything to and from a node
// (frames, relay UDP, STUN) until lifted, `refuse` answers the next dials
// with an error notice. Every admission, refusal, drop and replacement is
// logged with its time (the latest thousand entries), so tests can see when
// a node redialled.
//
// Admin commands (JSON objects), through `admin` or as HTTP POST /admin on
// the WebSocket port, in the style of tools/control-server:
//
//   {"op":"drop","key":KEY}   {"op":"replace","key":KEY}
//   {"op":"silence","key":KEY,"on":BOOL}
//   {"op":"refuse","count":N,"code":C,"key":KEY}  next N dials (of KEY; any without it)
//   {"op":"state"}  {"connected":[KEY..],"log":[{"ms":T,"key":KEY,"what":W}..],..}
//
// KEY is a node's WireGuard key in unpadded base64url; T counts milliseconds
// from the server's start; W is "admitted", "refused", "dropped" or "replaced".
//
// Threads: the listening socket and the UDP socket are used only on `strand_`
// (the accept task, the UDP task, sends and the close in `stop`); each
// connection has a strand of its own. `mu_` guards the tables; the public
// members may be called from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/clocks.h"
#include "base/result.h"
#include "wg/crypto.h"

namespace relay {

using Key = wg::Key;
namespace ip = boost::asio::ip;

// The answer to the STUN binding request `request` (at least its 20-byte
// header): its transaction id and an XOR-MAPPED-ADDRESS naming `mapped`, an
// IPv4 address and port.
std::vector<std::uint8_t> bindingAnswer(std::span<const std::uint8_t> request,
                                        const ip::udp::endpoint& mapped);

struct Options {
  std::string secret;  // empty: tickets are not signed
  // The wall clock tells tickets' expiry; tests may move it.
  base::Clocks clocks;
};

struct Counts {
  std::uint64_t wsFrames = 0;    // frames forwarded over WebSocket
  std::uint64_t udpFrames = 0;   // frames forwarded as relay UDP data
  std::uint64_t pathFrames = 0;  // of those (either way), the path messages ("ORNA")
  std::uint64_t udpIn = 0;       // relay UDP data messages accepted from nodes
  std::uint64_t stunAnswers = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens for WebSocket connections on `ws` and for UDP on `udp` (port 0: any).
  static base::Result<std::shared_ptr<Server>> create(asio::any_io_executor ex,
                                                      ip::tcp::endpoint ws, ip::udp::endpoint udp,
                                                      Options options = {});
  ~Server();

  std::string url() const;          // ws://address:port/
  std::string stunAddress() const;  // address:port
  void stop();

  bool connected(const Key& key);
  Counts counts();
  void drop(const Key& key);
  void replace(const Key& key);
  void silence(const Key& key, bool on);
  // Refuses the next `count` dials of `key` (of any node when unset) with `code`.
  void refuse(int count, std::string code, std::optional<Key> key = std::nullopt);
  // Runs one admin command (above); any thread.
  std::string admin(const std::string& command);

 private:
  struct Conn;
  struct Session;
  struct Refusal {
    int count = 0;
    std::string code;
    std::optional<Key> key;
  };
  struct LogEntry {
    std::chrono::steady_clock::time_point at;
    Key key;
    std::string what;
  };
  Server(asio::any_io_executor ex, Options options);

  asio::awaitable<void> accept();
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  asio::awaitable<void> readUDP();
  std::shared_ptr<Session> admit(const std::shared_ptr<Conn>& c, const std::string& hello,
                                 std::string& answer);
  void forward(const Session& from, const Key& to, std::string_view payload);
  void answerSTUN(std::span<const std::uint8_t> d, const ip::udp::endpoint& from);
  void relayUDP(std::span<const std::uint8_t> d, const ip::udp::endpoint& from);
  void sendUDP(std::vector<std::uint8_t> m, const ip::udp::endpoint& to);
  void endSession(const std::shared_ptr<Session>& s, const std::string& code);
  void note(const Key& key, std::string what);  // under mu_
  std::string state();

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Options options_;
  ip::tcp::acceptor acceptor_;
  ip::udp::socket udp_;
  // Bound addresses, fixed once started (the sockets may be closing meanwhile).
  ip::tcp::endpoint wsAt_;
  ip::udp::endpoint udpAt_;
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Session>> byKey_;
  std::map<std::array<std::uint8_t, 8>, std::shared_ptr<Session>> byId_;
  std::set<Key> silenced_;
  std::vector<Refusal> refusals_;
  std::vector<LogEntry> log_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  Counts counts_;
  bool stopped_ = false;
};

}  // namespace relay
