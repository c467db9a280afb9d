// URLs, parsed once with Boost.URL (RFC 3986) into the parts the code base
// acts on. Nothing is normalised: hosts and ports stay as written, so rules
// that compare them byte for byte see exactly what the text said.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

struct UrlParts {
  std::string scheme;         // lower-cased
  bool hasAuthority = false;  // "//" after the scheme
  bool hasUserinfo = false;
  bool hasFragment = false;
  std::string host;         // as written; an IPv6 literal without its brackets
  std::string port;         // digits as written; empty when absent or empty
  std::string hostAndPort;  // the authority without user information, as written
  std::string target;       // path and query, "/" when the path is empty
};

// The parts of `text`, or "invalid URL" with the text quoted when it is not a
// URI with a scheme.
Result<UrlParts> parseURL(std::string_view text);

// The parts of a "ws" or "wss" URL (scheme in any case) with a host and no
// user information; anything else fails with "invalid WebSocket URL".
struct WebSocketURL {
  bool tls = false;
  std::string host;        // to resolve, connect to and verify
  std::string port;        // the URL's port or the scheme's default
  std::string hostHeader;  // host and port as written
  std::string target;      // path and query, at least "/"
};
Result<WebSocketURL> parseWebSocketURL(std::string_view text);

}  // namespace base
