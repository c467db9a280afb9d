/*
 * Renders a State as one JSON object for the host. State::write walks the fields in declaration
 * order and tests each for being set, while writeMember gives the node and every peer the same
 * four members. Nothing is changed or kept between calls, so equal states give equal text.
 */
#include "session/state.h"

namespace session {

namespace {

// Leaves the object open: the caller begins and ends it, which lets a peer add `path` after these
// members.
void writeMember(base::json::Writer& w, const std::string& name, const std::string& address,
                 const std::string& key, const std::string& fqdn) {
  w.key("name").string(name).key("address").string(address).key("key").string(key);
  w.key("fqdn").string(fqdn);
}

}  // namespace

void State::write(base::json::Writer& w) const {
  w.beginObject().key("phase").string(phase);
  if (subnet) {
    w.key("subnet").beginObject().key("name").string(subnet->name);
    if (!subnet->owner.empty()) w.key("owner").string(subnet->owner);
    if (subnet->deviceLimit != 0) w.key("device_limit").number(subnet->deviceLimit);
    if (!subnet->network.empty()) w.key("network").string(subnet->network);
    w.endObject();
  }
  if (node) {
    w.key("node").beginObject();
    writeMember(w, node->name, node->address, node->key, node->fqdn);
    w.endObject();
  }
  if (!peers.empty()) {
    w.key("peers").beginArray();
    for (const auto& p : peers) {
      w.beginObject();
      writeMember(w, p.name, p.address, p.key, p.fqdn);
      if (!p.path.empty()) w.key("path").string(p.path);
      w.endObject();
    }
    w.endArray();
  }
  if (ticketExp != 0) w.key("ticket_exp").number(ticketExp);
  // Tests whether the optional is set, not its value: a known false is written as false.
  if (control) w.key("control").boolean(*control);
  if (relay) w.key("relay").boolean(*relay);
  if (interface) w.key("interface").string(*interface);
  if (filter) {
    w.key("filter").beginObject().key("incoming").boolean(filter->incoming);
    w.key("tcp").beginArray();
    for (auto port : filter->tcp) w.number(static_cast<std::uint64_t>(port));
    w.endArray().endObject();
  }
  if (error) {
    w.key("error");
    error->write(w);
  }
  w.endObject();
}

}  // namespace session
