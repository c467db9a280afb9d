// The pure pieces of the line protocol: splitting a command line into fields,
// the parsers of its ports and addresses, the relay hello's ticket expiry and
// the texts of the lines written back. Nothing here touches the engine, the
// network or the output, so every piece is tested on its own.
//
// Error texts are the parsers' own; the command loop (line_protocol.cpp) puts
// the command's "error NAME: " in front of them.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace entry {

// The fields of `line`, split at runs of white space; leading and trailing
// white space yields no empty field. Bytes that are not valid UTF-8 count as
// ordinary characters. The views point into `line`.
std::vector<std::string_view> splitFields(std::string_view line);

// `text` with every line feed replaced by a blank, so an error stays one line.
std::string oneLine(std::string_view text);

// A port: a decimal number from 0 to 65535 (digits only, no sign).
base::Result<std::uint16_t> parsePort(std::string_view text);

struct AddrPort {
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;
};

// "a.b.c.d:PORT".
base::Result<AddrPort> parseAddrPort(std::string_view text);

// The ticket expiry of a relay hello: `ticket.body.exp` in Unix seconds,
// read with the lenient JSON conventions. Errors: "Hello: %w" with the
// decoder's error, "Hello: no ticket expiry ticket.body.exp" when exp is
// missing or 0. An exp past the clock's range saturates at its end.
base::Result<std::chrono::system_clock::time_point> ticketExp(std::string_view hello);

// "event recv-udp FROM:PORT LOCALPORT BASE64".
std::string recvUdpEvent(boost::asio::ip::address_v4 from, std::uint16_t fromPort,
                         std::uint16_t localPort, std::span<const std::uint8_t> bytes);

}  // namespace entry
