// The Windows platform's algorithms (winDNS), portable over a replaceable set
// of calls so that they run on Linux with fakes.
//
// install ("configure" trace): nrpt.write, then DnsQueryEx (the node's own
// name asked every kQueryPause until the resolver answers with its address),
// then DnsFlushResolverCache; the first failure ends it with "configure: "
// and the trace's text. Then firewall.add through the firewall Order, whose
// outcome is only traced.
//
// cleanup ("cleanup" trace): nrpt.list keeps the keys of the node's own
// rules (isOwnRule), nrpt.delete each, firewall.remove through the firewall
// Order, then a second nrpt.list that fails with refused "left=N" while own
// rules remain; a flush when own rules were found. Only the second listing's
// failure fails the cleanup (with the trace's text); the others are traced.
//
// Steps with a limit run on a task of their own (reason::within) that may
// outlive the call, so they hold copies of the calls and texts they use,
// never references into the platform or the caller.
//
// Locking: none here. The guard runs one operation at a time; firewall
// changes of the whole process queue on one reason::Order.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "reason/order.h"
#include "systemdns/guard.h"
#include "wincall/nrpt.h"

namespace systemdns {

inline constexpr std::string_view kRuleKey = "{7774CED7-906C-40CF-8FAD-1C7EF54F81BF}";
inline constexpr std::string_view kRuleServer = "127.0.0.1";
inline constexpr std::string_view kRuleName = "Orna Net";  // rule display name and firewall rule
inline constexpr std::string_view kFormerRuleName = "Orna Deck";
// A rule titled so, with this comment, is the node's own too.
inline constexpr std::string_view kLanRuleTitle = "Orna Net LAN";
inline constexpr std::string_view kLanRuleNote = "orna-net lan-dns/1";
inline constexpr std::chrono::milliseconds kQueryPause{100};

// The time limits of the steps that have one.
struct Waits {
  std::chrono::milliseconds query{3000};     // the resolver answers the node's own name
  std::chrono::milliseconds flush{1000};     // the resolver cache is flushed
  std::chrono::milliseconds allow{1000};     // waiting for the firewall rule's addition
  std::chrono::milliseconds disallow{2000};  // waiting for the firewall rules' removal
};

// The operating-system calls and the responder start.
struct Calls {
  using Procedure = Platform::Procedure;
  std::function<base::Result<Procedure>()> lock;
  std::function<base::Result<Procedure>(lan::ViewProc)> listen;
  std::function<base::Error(std::string_view key, std::string_view nameSpace,
                            std::string_view server, std::string_view displayName)>
      writeRule;
  std::function<wincall::RuleListing()> rules;
  std::function<base::Error(std::string_view key)> deleteRule;
  std::function<base::Result<std::vector<boost::asio::ip::address_v4>>(std::string_view name)>
      query;
  std::function<base::Error()> flush;
  std::function<base::Error(std::string_view ruleName, std::string_view interfaceName)> allow;
  std::function<base::Error(std::string_view ruleName, std::string_view formerName)> disallow;
};

// The process's one line for firewall changes.
reason::Order& firewallOrder();

// The fixed key in any letter case, or exactly the LAN rule's title and note.
bool isOwnRule(const wincall::Rule& rule);

class WinDns : public Platform {
 public:
  static std::unique_ptr<WinDns> create(Calls calls, Waits waits, reason::Order& fw);

  // Platform:
  base::Result<Procedure> lock() override;
  base::Error install(const base::Context& ctx, std::string_view zone,
                      std::string_view interfaceName, const Self& self) override;
  base::Error cleanup(const base::Context& ctx, std::string_view interfaceName,
                      std::vector<std::string>& removed) override;
  base::Result<Procedure> listen(lan::ViewProc view) override;

 private:
  WinDns(Calls calls, Waits waits, reason::Order& fw)
      : calls_(std::move(calls)), waits_(waits), fw_(fw) {}

  Calls calls_;
  Waits waits_;
  reason::Order& fw_;
};

}  // namespace systemdns
