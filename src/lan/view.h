// The zone view: one member list as an immutable map of names and addresses.
//
// A View is built whole by create whenever the member list changes and is then
// only read, so any task may use it without a lock; a newer list replaces it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lan {

// One member: its label, its WireGuard public key as the control server wrote
// it (only compared, never decoded here) and its overlay address. An absent
// address stands for the empty address text; a View holds only plain IPv4.
struct Record {
  std::string name;
  std::string key;
  std::optional<boost::asio::ip::address> address;
};

class View {
 public:
  // Builds the view of `zone` for subnet `subnetName` from the node's own
  // record and the other members in admission order. The node's record is
  // entered first, so it wins every clash; of two clashing members the second
  // is named in the error.
  static base::Result<std::shared_ptr<const View>> create(std::string_view zone,
                                                          std::string_view subnetName,
                                                          const std::vector<Record>& members,
                                                          const Record& self);

  // The domain, and the subnet's name "." the domain.
  const std::string& zone() const { return zone_; }
  const std::string& subnet() const { return subnet_; }

  // Exact lookups; null when absent. Names are fully qualified as built
  // (lower case, no trailing dot).
  const Record* byName(std::string_view fqdn) const;
  const Record* byIP(const boost::asio::ip::address_v4& ip) const;
  const Record* byKey(std::string_view key) const;

  // An IP address text finds the member with exactly that address (an
  // IPv4-mapped IPv6 text finds none); any other text is a name, found
  // without regard to ASCII case and with one trailing dot ignored.
  std::optional<Record> resolve(std::string_view text) const;

 private:
  View() = default;

  std::string zone_;
  std::string subnet_;
  std::map<std::string, Record, std::less<>> byName_;
  std::map<boost::asio::ip::address_v4, Record> byIP_;
  std::map<std::string, Record, std::less<>> byKey_;
};

}  // namespace lan
