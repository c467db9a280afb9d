// The DNS cleanup mode: one lock of a fresh guard, which takes the
// system-wide DNS lock and removes the node's own configuration left by
// earlier runs, then the guard's close, whose report does not count.
#pragma once

#include <memory>
#include <string>

#include "systemdns/guard.h"

namespace entry {

// What the mode ends with: its exit code, and the line for standard error
// after "brisel: " (empty on success).
struct CleanupOutcome {
  int code = 0;
  std::string message;
};

// 0; 2 with "dns_busy: " when another process holds the lock; 1 with
// "dns_failed: " on any other failure.
CleanupOutcome cleanupDNS(std::unique_ptr<systemdns::Platform> os);

}  // namespace entry
