#include "systemdns/win_dns.h"

#include <algorithm>

#include "reason/errors.h"
#include "reason/trace.h"

namespace systemdns {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNoLimit{0};

bool equalFoldingCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::size_t countOwn(const std::vector<wincall::Rule>& rules) {
  return std::count_if(rules.begin(), rules.end(), isOwnRule);
}

}  // namespace

reason::Order& firewallOrder() {
  static reason::Order order;
  return order;
}

bool isOwnRule(const wincall::Rule& rule) {
  return equalFoldingCase(rule.key, kRuleKey) ||
         (rule.title == kLanRuleTitle && rule.note == kLanRuleNote);
}

std::unique_ptr<WinDns> WinDns::create(Calls calls, Waits waits, reason::Order& fw) {
  return std::unique_ptr<WinDns>(new WinDns(std::move(calls), waits, fw));
}

base::Result<Platform::Procedure> WinDns::lock() { return calls_.lock(); }

base::Error WinDns::install(const base::Context& ctx, std::string_view zone,
                            std::string_view interfaceName, const Self& self) {
  reason::Trace trace("configure");
  const std::string nameSpace = "." + std::string(zone);
  auto err = trace.call(ctx, "nrpt.write", kNoLimit, [&](const base::Context&) {
    return calls_.writeRule(kRuleKey, nameSpace, kRuleServer, kRuleName);
  });
  if (err) return base::Error::wrap("configure: ", trace.err());

  err = trace.call(ctx, "DnsQueryEx", waits_.query,
                   [query = calls_.query, name = self.name,
                    want = self.address](const base::Context& c) -> base::Error {
                     for (;;) {
                       auto found = query(name);
                       if (found && std::find(found->begin(), found->end(), want) != found->end()) {
                         return {};
                       }
                       if (c.done().blockingWaitFor(kQueryPause)) return c.err();
                     }
                   });
  if (err) return base::Error::wrap("configure: ", trace.err());

  err = trace.call(ctx, "DnsFlushResolverCache", waits_.flush,
                   [flush = calls_.flush](const base::Context&) { return flush(); });
  if (err) return base::Error::wrap("configure: ", trace.err());

  // Only traced: the rule is added in its turn even after the wait gave up.
  auto added = fw_.then(ctx, [allow = calls_.allow, ifname = std::string(interfaceName)] {
    return allow(kRuleName, ifname);
  });
  (void)trace.call(ctx, "firewall.add", waits_.allow, added);
  return {};
}

base::Error WinDns::cleanup(const base::Context& ctx, std::string_view,
                            std::vector<std::string>& removed) {
  reason::Trace trace("cleanup");
  std::vector<std::string> own;
  // A listing that fails part-way still gives the own rules found before.
  (void)trace.call(ctx, "nrpt.list", kNoLimit, [&](const base::Context&) {
    auto listing = calls_.rules();
    for (const auto& r : listing.rules) {
      if (isOwnRule(r)) own.push_back(r.key);
    }
    return listing.err;
  });
  for (const auto& key : own) {
    (void)trace.call(ctx, "nrpt.delete", kNoLimit,
                     [&](const base::Context&) { return calls_.deleteRule(key); });
  }
  auto removal =
      fw_.then(ctx, [disallow = calls_.disallow] { return disallow(kRuleName, kFormerRuleName); });
  (void)trace.call(ctx, "firewall.remove", waits_.disallow, removal);

  auto err = trace.call(ctx, "nrpt.list", kNoLimit, [&](const base::Context&) -> base::Error {
    auto listing = calls_.rules();
    if (listing.err) return listing.err;
    if (const auto left = countOwn(listing.rules)) {
      return reason::refused("left=" + std::to_string(left));
    }
    return {};
  });
  if (err) return trace.err();

  if (!own.empty()) {
    (void)trace.call(ctx, "DnsFlushResolverCache", waits_.flush,
                     [flush = calls_.flush](const base::Context&) { return flush(); });
  }
  removed.clear();
  return {};
}

base::Result<Platform::Procedure> WinDns::listen(lan::ViewProc view) {
  reason::Trace trace("listen");
  Procedure stop;
  auto err = trace.call(base::Context::background(), "lan.Listen", kNoLimit,
                        [&](const base::Context&) -> base::Error {
                          auto started = calls_.listen(std::move(view));
                          if (!started) return started.error();
                          stop = std::move(*started);
                          return {};
                        });
  if (err) return trace.err();
  return stop;
}

}  // namespace systemdns
