#include "entry/program.h"

#include "entry/flags.h"
#include "entry/stdio.h"

namespace entry {

void complain(const std::string& message) { writeStderr("brisel: " + message + "\n"); }

int run(const std::vector<std::string>& args) {
  prepareStdio();
  const FlagsOutcome parsed = parseFlags(args);
  if (parsed.kind == FlagsOutcome::Help) {
    writeStderr(usage());
    return 0;
  }
  if (parsed.kind == FlagsOutcome::Invalid) {
    writeStderr(parsed.error + "\n" + usage());
    return 2;
  }
  const Flags& f = parsed.flags;
  const bool othersGiven = f.given.size() > 1;
  if (f.cleanupDNS) {
    if (othersGiven) {
      complain("-cleanup-dns excludes node start flags");
      return 2;
    }
    return runCleanupDNS();
  }
  if (f.removeDriver) {
    if (othersGiven) {
      complain("-remove-driver excludes other flags");
      return 2;
    }
    return runRemoveDriver();
  }
  if (f.system && !f.session) {
    complain("-system requires -session");
    return 2;
  }
  if (f.dnsRouted && !f.system) {
    complain("-dns-routed requires -system");
    return 2;
  }
  if (f.session) {
    if (!f.address.empty() || f.tcp) {
      complain("-session excludes -address and -tcp");
      return 2;
    }
    return runSession(f);
  }
  return runLineProtocol(f);
}

}  // namespace entry
