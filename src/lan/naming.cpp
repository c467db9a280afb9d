#include "lan/naming.h"

#include <boost/asio/ip/address.hpp>

namespace lan {

namespace {
bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool isLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!labelChar(s.front()) || !labelChar(s.back())) return false;
  for (char c : s) {
    if (!labelChar(c) && c != '-') return false;
  }
  return true;
}

bool isDomain(std::string_view s) {
  if (s.size() > kMaxDomainBytes) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  if (!ec) return false;
  for (;;) {
    const auto dot = s.find('.');
    if (!isLabel(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string fqdn(std::string_view label, std::string_view subnet, std::string_view domain) {
  std::string out;
  out.reserve(label.size() + subnet.size() + domain.size() + 2);
  out.append(label).append(".").append(subnet).append(".").append(domain);
  return out;
}

}  // namespace lan
