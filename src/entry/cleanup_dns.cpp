#include "entry/cleanup_dns.h"

#include "entry/program.h"

#ifdef _WIN32
#include "base/runtime.h"
#include "systemdns/win_platform.h"
#endif

namespace entry {

CleanupOutcome cleanupDNS(std::unique_ptr<systemdns::Platform> os) {
  auto guard = systemdns::Guard::create(std::move(os));
  auto err = guard->lease()->lock(base::Context::background());
  (void)guard->close();  // a failed cleanup has already said what remains
  if (!err) return {};
  if (err.is(systemdns::busyError())) return {2, "dns_busy: " + err.text()};
  return {1, "dns_failed: " + err.text()};
}

int runCleanupDNS() {
#ifdef _WIN32
  // The responder never starts here; the platform only wants an executor.
  base::Runtime rt(1);
  const auto outcome = cleanupDNS(systemdns::windowsPlatform(rt.executor()));
  if (!outcome.message.empty()) complain(outcome.message);
  return outcome.code;
#else
  complain("dns_failed: the operating-system DNS configuration is not available in this build");
  return 1;
#endif
}

}  // namespace entry
