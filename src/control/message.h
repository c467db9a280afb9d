// Messages from the control server: the challenge, responses and events.
//
// Classification (`parse`) is pure so that it can be tested and fuzzed apart
// from the socket.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/api_error.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/result.h"

namespace control {

// A subnet member as the control server describes it.
struct Peer {
  std::string name;
  // nullopt for the zero address (an empty text).
  std::optional<boost::asio::ip::address> address;
  std::string key;  // unpadded base64url, checked by Admission::check
};

// An event pushed by the server: "peers" with the complete member list, or
// "outcome" with the outcome of an entry request.
struct Event {
  std::string name;
  std::vector<Peer> peers;
  std::string outcome;
};

struct Challenge {
  base::Bytes challenge;
  std::uint64_t expiresAt = 0;
};

// What one message is: an event, a response's raw result (possibly empty), or
// nothing (an event of an unknown name). A server error or a wrong version is
// the Result's error, carrying an api::Error record.
struct Message {
  enum class Kind { Event, Response, Nothing };
  Kind kind = Kind::Nothing;
  control::Event event;
  std::string result;
};

base::Result<Message> parse(std::string_view text);

// The first message of a connection.
base::Result<Challenge> parseChallenge(std::string_view text);

// A Peer object, and a list of them (null or absent: empty).
base::Result<Peer> decodePeer(const base::json::Value& v);
base::Result<std::vector<Peer>> decodePeers(const base::json::Value* v);

// The text form of an address as the node writes it (empty for the zero address).
std::string addressText(const std::optional<boost::asio::ip::address>& a);

// The error for a message whose `v` is not ours.
base::Error wrongVersion();

}  // namespace control
