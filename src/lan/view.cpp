#include "lan/view.h"

#include "base/quote.h"
#include "lan/naming.h"

namespace lan {

namespace ip = boost::asio::ip;

namespace {

template <class Map, class Key>
const Record* find(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

const Record* View::byName(std::string_view fqdn) const { return find(byName_, fqdn); }
const Record* View::byIP(const ip::address_v4& a) const { return find(byIP_, a); }
const Record* View::byKey(std::string_view key) const { return find(byKey_, key); }

std::optional<Record> View::resolve(std::string_view text) const {
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(text), ec);
  const Record* r = nullptr;
  if (!ec) {
    if (a.is_v4()) r = byIP(a.to_v4());
  } else {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    r = byName(lowerASCII(text));
  }
  if (!r) return std::nullopt;
  return *r;
}

base::Result<std::shared_ptr<const View>> View::create(std::string_view zone,
                                                       std::string_view subnetName,
                                                       const std::vector<Record>& members,
                                                       const Record& self) {
  if (!isDomain(zone) || !isLabel(subnetName)) {
    return base::Error("lan: invalid domain or subnet name");
  }
  std::shared_ptr<View> v(new View());
  v->zone_ = std::string(zone);
  v->subnet_ = std::string(subnetName) + "." + v->zone_;

  auto enter = [&](const Record& r) -> base::Error {
    const bool plainV4 = r.address && r.address->is_v4();
    std::string name = fqdn(r.name, subnetName, zone);
    if (!isLabel(r.name) || !plainV4 || v->byName_.contains(name) ||
        v->byIP_.contains(r.address->to_v4()) || v->byKey_.contains(r.key)) {
      return base::Error("lan: node " + base::quote(r.name) +
                         ": name, address or key invalid or repeated");
    }
    v->byName_.emplace(std::move(name), r);
    v->byIP_.emplace(r.address->to_v4(), r);
    v->byKey_.emplace(r.key, r);
    return {};
  };
  if (auto err = enter(self)) return err;
  for (const Record& m : members) {
    if (auto err = enter(m)) return err;
  }
  return std::shared_ptr<const View>(std::move(v));
}

}  // namespace lan
