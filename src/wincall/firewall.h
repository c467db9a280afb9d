// The Windows Firewall's rule collection, through its COM service. Each
// operation runs in a multithreaded apartment of its own on a pinned thread
// and releases everything it obtained on every way out.
//
// Errors carry the COM result code (reason::SystemCode) as Windows gave it,
// or a reason::refused() ("variant", "align").
//
// Both block. The apartment is the calling thread's: COM is initialised on it
// for multithreaded use for the call's length (a thread already in that
// apartment is fine); a thread in a single-threaded apartment fails with
// 0x80010106 and is left as it was.
//
// Under Wine 8 allow succeeds (its hnetcfg accepts the rule and keeps
// nothing) and disallow fails with 0x80004001: the collection cannot be
// enumerated there.
#pragma once

#include <string_view>

#include "base/error.h"

namespace wincall {

// Adds an enabled inbound rule `ruleName` for any protocol and all profiles,
// bound to the one interface `interfaceName`.
base::Error allow(std::string_view ruleName, std::string_view interfaceName);

// Removes every rule named exactly `ruleName`, and every rule named exactly
// `formerName` that is bound to an interface (renamed first, then removed);
// a rule of the former name for all interfaces stays.
base::Error disallow(std::string_view ruleName, std::string_view formerName);

}  // namespace wincall
