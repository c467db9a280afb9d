#include "entry/line_commands.h"

#include <limits>

#include "base/base64.h"
#include "base/host_port.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace entry {

namespace {
constexpr const char* kNoExpiry = "Hello: no ticket expiry ticket.body.exp";
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < line.size();) {
    char32_t r = 0;
    std::size_t n = base::utf8::decode(line, i, r);
    const bool space = n != 0 && base::utf8::isSpace(r);
    if (n == 0) n = 1;  // an invalid byte is an ordinary character
    if (space && inField) fields.push_back(line.substr(start, i - start));
    if (!space && !inField) start = i;
    inField = !space;
    i += n;
  }
  if (inField) fields.push_back(line.substr(start));
  return fields;
}

std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

base::Result<std::uint16_t> parsePort(std::string_view text) {
  const std::string shown = base::quote(text);
  if (text.empty()) return base::Error("invalid port " + shown + ": empty");
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Error("invalid port " + shown + ": not a decimal number");
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return base::Error("invalid port " + shown + ": out of range 0 to 65535");
  }
  return static_cast<std::uint16_t>(v);
}

base::Result<AddrPort> parseAddrPort(std::string_view text) {
  const std::string shown = "invalid address " + base::quote(text);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Error(shown + ": missing :PORT");
  // What stands before the port, as written: an IPv4 address splits plainly.
  const auto split = base::splitHostPort(text);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(split ? split->host : std::string(), ec);
  if (!split || split->bracketed || ec) {
    return base::Error(shown + ": " + base::quote(text.substr(0, colon)) +
                       " is not an IPv4 address");
  }
  auto port = parsePort(split->port);
  if (!port) return base::Error::wrap(shown + ": ", port.error());
  return AddrPort{address, *port};
}

base::Result<std::chrono::system_clock::time_point> ticketExp(std::string_view hello) {
  using Wall = std::chrono::system_clock::time_point;
  const auto fail = [](base::Error cause) {
    return base::Error::wrap("Hello: ", std::move(cause));
  };
  auto doc = base::json::parse(hello);
  if (!doc) return fail(doc.error());

  // Down the records ticket and body; null or a missing member leave exp unset.
  const base::json::Value* v = &*doc;
  std::string path = "the hello";
  for (const char* name : {"ticket", "body", "exp"}) {
    if (v->isNull()) return base::Error(kNoExpiry);
    if (v->kind() != base::json::Kind::Object) {
      return fail(base::Error("json: " + path + " is not an object"));
    }
    v = v->field(name);
    if (!v) return base::Error(kNoExpiry);
    path = path == "the hello" ? std::string(name) : path + "." + name;
  }
  auto exp = base::json::toUint64(*v);
  if (!exp) return fail(exp.error());
  if (*exp == 0) return base::Error(kNoExpiry);

  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Wall::duration::max()).count();
  if (*exp > static_cast<std::uint64_t>(kMaxSeconds)) return Wall::max();
  return Wall(std::chrono::seconds(static_cast<std::int64_t>(*exp)));
}

std::string recvUdpEvent(boost::asio::ip::address_v4 from, std::uint16_t fromPort,
                         std::uint16_t localPort, std::span<const std::uint8_t> bytes) {
  return "event recv-udp " + from.to_string() + ":" + std::to_string(fromPort) + " " +
         std::to_string(localPort) + " " + base::encodeBase64(bytes);
}

}  // namespace entry
