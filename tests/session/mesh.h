// A subnet on 127.0.0.1 for the three-node integration suite: the control
// server and the relay server of tools/ in this process, and `brisel
// -session` nodes driven as the host drives them.
//
// A `MeshNode` answers every "sign" event as it passes (or refuses it, or
// lets it lie, as `signing` says) and remembers the last "state" event, so
// rejoins and renewals run while a test waits for something else. Every wait
// is bounded; a wait that runs out returns empty and the test fails on that.
//
// Only the test's thread drives a node; the servers run on threads of their
// own and are reached through their admin commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "host.h"
#include "relay_server.h"
#include "server.h"

namespace meshtest {

using namespace std::chrono_literals;
using base::json::Value;

constexpr char kDomain[] = "mesh.example";
constexpr char kSubnet[] = "lab";

class MeshNode {
 public:
  enum class Signing { Sign, Refuse, Ignore };

  // Starts `brisel -session` with hostname `name` and waits for "ready".
  MeshNode(std::string name, const std::string& control);

  const std::string name;
  const std::string did;  // did:orna:<name> in base58 spelling (no lower-case l)
  std::string key;        // the WireGuard public key as the servers spell it
  const relay::Key& pub() const { return pub_; }
  std::string fqdn() const { return name + "." + kSubnet + "." + kDomain; }
  Signing signing = Signing::Sign;

  // Sends {"id":N,"cmd":cmd,...members} with a fresh id; returns the id.
  long long send(const std::string& cmd, const std::string& members = "");
  // The reply to command `id` (also when it went past while waiting for
  // something else), or empty.
  std::string reply(long long id, std::chrono::milliseconds limit = 20s);
  // send, then reply.
  std::string command(const std::string& cmd, const std::string& members = "",
                      std::chrono::milliseconds limit = 20s);
  // "connect" to the lab subnet; the reply.
  std::string connect(std::chrono::milliseconds limit = 20s);

  // The next line holding `needle`, or empty.
  std::string next(const std::string& needle, std::chrono::milliseconds limit = 20s);
  // The next "state" event whose state passes `pred`; nullopt when none came.
  std::optional<Value> waitState(const std::function<bool(const Value&)>& pred,
                                 std::chrono::milliseconds limit = 20s);
  // The last state if it passes `pred` already, else the next one that does.
  std::optional<Value> until(const std::function<bool(const Value&)>& pred,
                             std::chrono::milliseconds limit = 20s);
  // The state of the last "state" event seen, or null before any.
  const Value& state() const { return state_; }
  // Every "state" event seen so far, oldest first.
  const std::vector<Value>& states() const { return states_; }
  // Sign events answered so far.
  int signs() const { return signs_; }

  // Open descriptors and threads of the brisel process.
  std::size_t descriptors() const;
  std::size_t threads() const;
  // What each descriptor refers to, for failure messages.
  std::string descriptorList() const;

  int close() { return host_.close(); }
  sessiontest::Host& host() { return host_; }

 private:
  void observe(const std::string& line);

  relay::Key pub_{};
  sessiontest::Host host_;
  long long nextId_ = 1;
  long long nextAnswer_ = 1'000'000;
  int signs_ = 0;
  Value state_;
  std::vector<Value> states_;
  std::map<long long, std::string> replies_;  // every reply observed, by id
};

// Readers of a State (the "state" member of an event, or a reply's result).
std::string phase(const Value& state);
bool flag(const Value& state, std::string_view member);  // "control", "relay"
std::string errorOf(const Value& state);                 // "code/detail", or empty
// Peer names in order, and one peer's member (by name), empty when absent.
std::vector<std::string> peerNames(const Value& state);
std::string peerMember(const Value& state, const std::string& peer, std::string_view member);
// The "result" of a reply line as a State, or null.
Value resultOf(const std::string& reply);
// The "error" of a reply line as "code" or "code/detail", or empty.
std::string replyError(const std::string& reply);

class Mesh : public ::testing::Test {
 protected:
  Mesh();
  ~Mesh() override;

  // A node named `name`, started (not connected).
  MeshNode& add(const std::string& name);
  // Starts and connects nodes by name, then waits until each lists all the
  // others with a path; the test fails if one does not.
  void connectAll(const std::vector<std::string>& names);
  MeshNode& node(const std::string& name);

  // Admin commands; the test fails on an error answer.
  std::string control(const std::string& command);
  std::string relay(const std::string& command);
  // The relay's log entries for `key`, as (milliseconds, what).
  std::vector<std::pair<std::int64_t, std::string>> relayLog(const std::string& key);

  base::Runtime runtime_{2};
  std::shared_ptr<relay::Server> relay_;
  std::unique_ptr<tools::ControlServer> control_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};

}  // namespace meshtest
