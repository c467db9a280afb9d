// The host's HTTP requests as the session checks them, and the header forms
// on both sides: names canonical on the way out, lower-cased and joined on
// the way back.
//
// Everything here is pure: no I/O, no session state, usable from any thread.
// The checks run in the order the host API fixes, so the first fault found is
// the one reported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/api_error.h"
#include "base/json.h"

namespace session {

// Header name to its one value, in ascending byte order of the names.
using Headers = std::map<std::string, std::string>;

// The parts of an http URL that a request is built from.
struct HttpTarget {
  std::string host;        // without port and without IPv6 brackets, as written
  std::string hostHeader;  // host and port as written: the request's Host header
  std::uint16_t port = 80;
  std::string target;  // path and query, at least "/"
};

// A validated request of a "fetch" or "stream" line.
struct Outbound {
  std::string method = "GET";
  std::string url;
  HttpTarget to;
  Headers headers;  // canonical names
};

// The URL rule: scheme "http" in any case, a host, no user information, no
// fragment, a port (when given) from 1 to 65535. Anything else is
// "bad_request" with detail "url".
std::variant<HttpTarget, api::Error> hostOf(std::string_view url);

// Checks `url`, `method` and `headers` of a command line, in that order.
// Headers must be an object of strings without "host" in any case (detail
// "headers"); a method other than a text is the default "GET". Whether the
// method is a valid token is the request builder's check (`validMethod`).
std::variant<Outbound, api::Error> outbound(const base::json::Value& line);

// An HTTP token (RFC 9110): what a method and a header name must be.
bool validMethod(std::string_view method);
bool validHeaderName(std::string_view name);
// No CR, LF or NUL, so a value cannot end its header line early.
bool validHeaderValue(std::string_view value);

// The canonical form of a header name: the first letter and every letter
// after a hyphen in upper case, all others in lower case.
std::string canonicalHeader(std::string_view name);

// Response headers for the host: names lower-cased, the values of one name
// joined with ", " in the order they came.
Headers joinHeaders(const std::vector<std::pair<std::string, std::string>>& fields);

// Writes `headers` as a JSON object (names ascending).
void writeHeaders(base::json::Writer& w, const Headers& headers);

}  // namespace session
