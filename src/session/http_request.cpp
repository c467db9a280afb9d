#include "session/http_request.h"

#include <charconv>

#include "base/url.h"

namespace session {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return kSpecials.find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

std::variant<HttpTarget, api::Error> hostOf(std::string_view url) {
  const api::Error bad = api::badRequest("url");
  auto parts = base::parseURL(url);
  if (!parts || parts->scheme != "http" || parts->host.empty() || parts->hasUserinfo ||
      parts->hasFragment) {
    return bad;
  }
  HttpTarget t;
  if (!parts->port.empty()) {
    // At most five digits keeps from_chars from overflowing on long runs.
    const std::string& p = parts->port;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.size() > 5 || ec != std::errc() || end != p.data() + p.size() || value < 1 ||
        value > 65535) {
      return bad;
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  t.host = std::move(parts->host);
  t.hostHeader = std::move(parts->hostAndPort);
  t.target = std::move(parts->target);
  return t;
}

std::variant<Outbound, api::Error> outbound(const base::json::Value& line) {
  Outbound o;
  auto url = base::json::text(line.member("url"));
  if (!url) return api::badRequest("url");
  auto to = hostOf(*url);
  if (auto* e = std::get_if<api::Error>(&to)) return *e;
  o.url = std::move(*url);
  o.to = std::move(std::get<HttpTarget>(to));

  if (auto method = base::json::text(line.member("method"))) o.method = std::move(*method);

  const base::json::Value* headers = line.member("headers");
  if (headers && !headers->isNull()) {
    if (headers->kind() != base::json::Kind::Object) return api::badRequest("headers");
    for (const auto& m : headers->members()) {
      if (m.value.kind() != base::json::Kind::String || lowered(m.name) == "host") {
        return api::badRequest("headers");
      }
      // A later member wins, whether it repeats the name or only its case.
      o.headers[canonicalHeader(m.name)] = m.value.string();
    }
  }
  return o;
}

bool validMethod(std::string_view method) { return isToken(method); }
bool validHeaderName(std::string_view name) { return isToken(name); }

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

Headers joinHeaders(const std::vector<std::pair<std::string, std::string>>& fields) {
  Headers out;
  for (const auto& [name, value] : fields) {
    auto [it, fresh] = out.try_emplace(lowered(name), value);
    if (!fresh) it->second += ", " + value;
  }
  return out;
}

void writeHeaders(base::json::Writer& w, const Headers& headers) {
  w.beginObject();
  for (const auto& [name, value] : headers) w.key(name).string(value);
  w.endObject();
}

}  // namespace session
