// The DNS responder's sockets: one UDP socket and one TCP listener on the
// same IPv4 address and port, answering from the view procedure's current
// View for every query.
//
// Tasks: one reads UDP datagrams and answers them one at a time; one accepts
// TCP connections (at most 16 open) and starts one task per connection, which
// reads length-prefixed messages. A connection gets 2 seconds from its start
// or its last reply to deliver the next whole message, however the bytes
// trickle in, and 5 seconds for that message and its reply; messages that get
// no reply restart neither.
// When all places are taken, a new connection takes the place of the one
// that has waited longest for its next message; one whose query is being
// answered keeps its place (unless the answer has taken 2 seconds, as a reply
// its client leaves unread does), and only when every one is does the new
// connection get closed at once.
// After a failed accept the accepting task pauses (kAcceptErrorPause) before
// it tries again; closing ends the pause.
// Every socket lives on its own strand; close posts the closing there.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/asio.h"
#include "base/result.h"
#include "lan/view.h"

namespace lan {

// The current View, asked afresh for every query; null while none is published.
using ViewProc = std::function<std::shared_ptr<const View>()>;

inline constexpr std::size_t kMaxTCPConns = 16;
inline constexpr std::chrono::seconds kTCPIdleTime{2};
inline constexpr std::chrono::seconds kTCPMessageTime{5};
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
inline constexpr std::size_t kUDPBuffer = 4097;  // one more than the longest datagram read

// The TCP side's limits; tests change them.
struct TCPLimits {
  std::size_t conns = kMaxTCPConns;                      // open at once
  std::chrono::milliseconds idle = kTCPIdleTime;         // for the next whole message
  std::chrono::milliseconds exchange = kTCPMessageTime;  // for a message and its reply
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port both sockets are bound to.
  std::uint16_t port() const;

  // Failed accepts since listen, each followed by a pause.
  std::uint64_t acceptErrors() const;

  // Closes the sockets and every open connection, admits no more, and
  // completes when every serving task has ended. Called once.
  asio::awaitable<void> close();

  struct State;

 private:
  friend base::Result<std::unique_ptr<Server>> listen(asio::any_io_executor,
                                                      asio::ip::udp::endpoint, ViewProc, TCPLimits);
  explicit Server(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts a responder on `at` (an IPv4 address; port 0 picks a free one) with
// the tasks on `ex`. Socket errors come back as the socket layer gives them.
base::Result<std::unique_ptr<Server>> listen(asio::any_io_executor ex, asio::ip::udp::endpoint at,
                                             ViewProc view, TCPLimits limits = {});

}  // namespace lan
