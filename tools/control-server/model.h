// The control server's in-memory model: subnets with their members,
// invitations and pending entries, the six operations on them, and the admin
// changes that upkeep tests provoke (ticket lifetimes, moved and removed
// members).
//
// Statements are checked for their tag, the connection's challenge and
// expiry and the server's own address; proofs are only checked to be
// present, since signing belongs to the host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/api_error.h"
#include "base/json.h"

namespace tools {

struct Member {
  std::string did, name, address, key;
};

struct Subnet {
  std::string name, owner;
  std::uint64_t deviceLimit = 16;
  int block = 0;                 // the network is 10.77.<block>.0/24
  std::uint64_t ticketLife = 0;  // seconds; 0: the server's own lifetime
  std::vector<Member> members;
  std::string network() const { return "10.77." + std::to_string(block) + ".0/24"; }
};

// What a connection brings to an operation.
struct Caller {
  std::uint64_t id = 0;
  std::string challenge;  // as sent, unpadded base64url
  std::uint64_t expiresAt = 0;
};

// The outcome of one operation: a result as encoded JSON or an error.
struct Reply {
  std::string result;
  std::optional<api::Error> error;
};

struct Options {
  std::string listen = "127.0.0.1";  // the IPv4 address the server binds
  std::string address;               // the server's own address, as nodes are configured with it
  std::string relay = "ws://127.0.0.1:1/relay/3";
  std::string stun = "127.0.0.1:3478";
  std::uint64_t ticketLife = 3600;
  std::uint64_t entryLife = 600;
};

class Model {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit Model(Options options, Clock now);

  Reply handle(const Caller& caller, const std::string& op, const base::json::Value& request);

  // Admin: a subnet (by its owner) and an invitation for `code` to it.
  api::Error addSubnet(const std::string& name, const std::string& owner,
                       std::uint64_t deviceLimit);
  // `invite` replaces the invitation object the server would build.
  api::Error addInvite(const std::string& code, const std::string& subnet,
                       const std::string& inviter, std::uint64_t exp, const std::string& card,
                       const std::string& invite);

  // Admin: a member of an existing subnet, given the next free address.
  api::Error addMember(const std::string& subnet, const std::string& did, const std::string& name,
                       const std::string& key);

  // Admin: the member with `key` moves to the next free address.
  api::Error moveMember(const std::string& subnet, const std::string& key);
  // Admin: tickets issued from now on live `seconds`, in `subnet` or, when it
  // is empty, wherever a subnet sets no lifetime of its own.
  api::Error setTicketLife(const std::string& subnet, std::uint64_t seconds);
  // Admin: takes the devices of `key` (or, when that is empty, of `did`) out of
  // `subnet`; their kept connections hear no more of it.
  api::Error remove(const std::string& subnet, const std::string& key, const std::string& did);
  // Kept connections of the node with `key`, or of every device of `did`.
  std::vector<std::uint64_t> keptOf(const std::string& key, const std::string& did) const;

  // The member list a kept connection of `subnet` is sent, without its own node.
  std::string peersEvent(const std::string& subnet, const std::string& ownKey) const;

  // Connections to tell about a change: (connection id, subnet) of every kept join.
  const std::map<std::uint64_t, std::pair<std::string, std::string>>& kept() const { return kept_; }
  void forget(std::uint64_t connection) {
    kept_.erase(connection);
    entries_.erase(connection);
  }

  // Pending entries: connection id to the DID that entered and the subnet.
  std::map<std::uint64_t, std::pair<std::string, std::string>>& entries() { return entries_; }

  // Subnets whose membership changed during the last operation.
  std::set<std::string> takeChanged() { return std::exchange(changed_, {}); }
  // Subnets deleted during the last operation.
  std::set<std::string> takeDeleted() { return std::exchange(deleted_, {}); }

  std::string dump() const;

 private:
  Reply lookup(const base::json::Value& request);
  Reply enter(const Caller& c, const base::json::Value& request);
  Reply join(const Caller& c, const base::json::Value& request);
  Reply list(const Caller& c, const base::json::Value& request);
  Reply gone(const Caller& c, const std::string& op, const base::json::Value& request);

  // The statement of a signed request, checked; nullopt with `err` set otherwise.
  std::optional<base::json::Value> statement(const Caller& c, const base::json::Value& request,
                                             std::string_view tag, api::Error& err) const;
  std::string admission(const Subnet& s, const Member& node) const;
  Subnet& create(const std::string& name, const std::string& owner);
  // Adds a device to `subnet`, labelled `label` when that is free and valid.
  Member& add(Subnet& subnet, const std::string& did, std::string label, const std::string& key);
  // Forgets kept joins of `subnet` whose key is no longer a member.
  void forgetGone(const Subnet& subnet);
  // The next address of `subnet`: one past the highest, so none is reused.
  static std::string nextAddress(const Subnet& subnet);

  Options options_;
  Clock now_;
  std::map<std::string, Subnet> subnets_;
  std::map<std::string, std::pair<std::string, std::string>> invites_;  // hash: subnet, raw
  std::map<std::uint64_t, std::pair<std::string, std::string>> kept_;   // conn: subnet, key
  std::map<std::uint64_t, std::pair<std::string, std::string>> entries_;
  std::set<std::string> changed_, deleted_;
  int nextBlock_ = 1;
};

// A JSON string literal.
std::string quoted(std::string_view s);

}  // namespace tools
