#include "systemdns/win_platform.h"

#include "reason/errors.h"
#include "systemdns/routed.h"
#include "wincall/firewall.h"
#include "wincall/nrpt.h"
#include "wincall/resolver.h"

namespace systemdns {

Calls windowsCalls(boost::asio::any_io_executor ex) {
  Calls c;
  c.lock = lockDNS;
  c.listen = [ex](lan::ViewProc view) -> base::Result<Platform::Procedure> {
    auto started = listenResponder(ex, listenAddress(), std::move(view));
    if (started) return started;
    // A socket's error code is a Windows one here; as such the trace names it.
    auto err = started.error();
    if (const auto* code = err.as<std::error_code>()) {
      return reason::systemError(static_cast<std::uint32_t>(code->value()), err.text());
    }
    return err;
  };
  c.writeRule = wincall::writeRule;
  c.rules = wincall::rules;
  c.deleteRule = wincall::deleteRule;
  c.query = wincall::query;
  c.flush = wincall::flush;
  c.allow = wincall::allow;
  c.disallow = wincall::disallow;
  return c;
}

std::unique_ptr<Platform> windowsPlatform(boost::asio::any_io_executor ex) {
  return WinDns::create(windowsCalls(std::move(ex)), Waits{}, firewallOrder());
}

}  // namespace systemdns
