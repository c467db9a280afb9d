// The current subnet connection: what one "connect" built, from its
// acceptance until `teardown`.
//
// Owned by the session's `live_` and changed by the actor task only. Other
// tasks read `view` through its atomic reference, and `ctx` and `node` once
// they are set (they never change afterwards). The record owns the kept
// control connection and the node; `teardown` detaches it and the release
// task closes what it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "control/admission.h"
#include "lan/view.h"
#include "session/command.h"
#include "session/exchange.h"
#include "session/http_peer.h"
#include "session/node.h"
#include "session/system.h"

namespace session {

// One member list to apply to the device, and what follows (configure.cpp).
struct ConfigJob {
  std::uint64_t gen = 0;             // the control-connection generation that produced it
  std::vector<control::Peer> peers;  // the members other than the node
  std::function<void()> commit;      // runs once the device has the list
};

// A member list the control server pushed, not yet looked at (configure.cpp).
struct PushedList {
  std::uint64_t gen = 0;  // the control-connection generation that pushed it
  std::vector<control::Peer> peers;
};

struct Live {
  CommandPtr pending;                               // the "connect" command until it is answered
  base::Context ctx = base::Context::background();  // the "connect" command's; ends with it
  // System mode: made unopened by "connect", opened by the engine, closed by
  // `teardown`; and the connection's DNS lease (none in user-space mode).
  std::shared_ptr<sys::Interface> iface;
  std::shared_ptr<DnsLease> dns;
  ConnPtr link;  // the kept control connection, from the login or the latest rejoin
  NodePtr node;  // set once the login has handed it over
  // The HTTP clients per member, this node included, by key text (http.cpp).
  std::map<std::string, std::shared_ptr<HttpPeer>> http;
  std::string did;
  std::string subnet;
  engine::Network network;                      // system mode: the network the host asked for
  std::optional<control::Admission> admission;  // in force; none until the first commit
  std::atomic<std::shared_ptr<const lan::View>> view;
  std::uint64_t gen = 0;  // 1 after the login, one more per successful rejoin
  bool relayUp = false;
  bool dialing = false, dialAgain = false;  // relay redials (upkeep.cpp)
  bool joining = false;                     // a rejoin is under way (upkeep.cpp)
  // Device configuration (configure.cpp): the job being applied, a job
  // waiting for it to end (a rejoin's), and the newest list the control
  // server pushed meanwhile, which a newer one replaces unseen.
  std::optional<ConfigJob> applying, waiting;
  std::optional<PushedList> pushed;
};

using LivePtr = std::shared_ptr<Live>;

}  // namespace session
