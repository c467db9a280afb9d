// Pieces shared by the line-protocol tests: a `brisel -address ...` child
// driven command by command, WireGuard keys and the configuration texts and
// relay hellos built from them, and the process's own UDP sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/testing/async.h"
#include "relay_server.h"
#include "support/child.h"
#include "wg/crypto.h"

namespace linetest {

struct Keys {
  wg::Key priv{}, pub{};
  std::string privHex() const;
  std::string pubHex() const;
  std::string pubText() const;  // unpadded base64url, as endpoints and tickets carry it
};
Keys makeKeys();

// Standard base64 with padding of a text, and back.
std::string b64(const std::string& text);
std::string unb64(const std::string& text);

// A full configuration: this node's key and one peer at `peerAddress`/32
// whose endpoint is its key.
std::string peerConfig(const Keys& self, const Keys& peer, const std::string& peerAddress);

// The relay hello of the lab's unsigned tickets, expiring at `exp` (Unix
// seconds; 0: an hour from now).
std::string hello(const Keys& keys, std::uint64_t exp = 0, const std::string& version = "relay/3");

struct Counter {
  std::uint64_t frames = 0, bytes = 0;
};
struct Stats {
  Counter sent, received;
};

class Node : public testsupport::Child {
 public:
  explicit Node(std::vector<std::string> args);

  // Sends `line` and returns its reply: the next line that is not an event.
  // Empty when none came in time.
  std::string cmd(const std::string& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The counters of "relay-stats"; the test fails when the reply is not one.
  Stats stats();
  // The local ports of the process's own UDP sockets.
  std::vector<std::uint16_t> udpPorts() const;

  std::string ready;  // the first line it wrote
};

bool isEvent(const std::string& line);

using basetest::eventually;

// A relay server of tools/relay-server in this process, on 127.0.0.1 with
// ports of the system's choice.
class Relay {
 public:
  explicit Relay(std::string secret = {});
  ~Relay();
  relay::Server& operator*() { return *server_; }
  relay::Server* operator->() { return server_.get(); }
  // Every WireGuard datagram it forwarded, either way of carrying it; like
  // the nodes' counters, it leaves out the path messages (discovery's
  // probes and candidate lists go on through the relay on a direct path).
  std::uint64_t frames();

 private:
  base::Runtime runtime_{2};
  std::shared_ptr<relay::Server> server_;
};

}  // namespace linetest
