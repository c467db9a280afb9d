#include "base/url.h"

// Boost.URL is compiled into the build here, and only here.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include "base/quote.h"

namespace base {

namespace urls = boost::urls;

Result<UrlParts> parseURL(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_scheme()) return Error("invalid URL " + quote(text));
  const urls::url_view& u = *parsed;
  // After an authority the path is empty or starts with "/" (RFC 3986,
  // path-abempty); Boost.URL 1.81 lets "host:x" through as port "" and path "x".
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return Error("invalid URL " + quote(text));
  }
  UrlParts p;
  for (char c : u.scheme())
    p.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  p.hasAuthority = u.has_authority();
  p.hasUserinfo = u.has_userinfo();
  p.hasFragment = u.has_fragment();
  if (u.host_type() == urls::host_type::ipv6) {
    p.host = std::string(u.encoded_host_address());
  } else {
    p.host = std::string(u.encoded_host());
  }
  p.port = std::string(u.port());
  p.hostAndPort = std::string(u.encoded_host_and_port());
  p.target = std::string(u.encoded_path());
  if (p.target.empty()) p.target = "/";
  if (u.has_query()) p.target += "?" + std::string(u.encoded_query());
  return p;
}

Result<WebSocketURL> parseWebSocketURL(std::string_view text) {
  auto p = parseURL(text);
  const bool tls = p && p->scheme == "wss";
  if (!p || !(tls || p->scheme == "ws") || p->host.empty() || p->hasUserinfo) {
    return Error("invalid WebSocket URL " + quote(text));
  }
  WebSocketURL w;
  w.tls = tls;
  w.host = std::move(p->host);
  w.port = p->port.empty() ? (tls ? "443" : "80") : std::move(p->port);
  w.hostHeader = std::move(p->hostAndPort);
  w.target = std::move(p->target);
  return w;
}

}  // namespace base
