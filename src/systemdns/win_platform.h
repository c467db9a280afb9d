// The Windows platform as the program uses it (Windows builds only): the
// algorithms of win_dns.h over the calls of wincall/, the system-wide lock
// and the zone's responder on 127.0.0.1:53.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "systemdns/win_dns.h"

namespace systemdns {

// The Windows platform; the responder's tasks run on `ex`. Firewall changes
// queue on firewallOrder().
std::unique_ptr<Platform> windowsPlatform(boost::asio::any_io_executor ex);

// The calls bound to Windows: wincall's, the lock below, and the responder on
// listenAddress() whose socket errors come back as system codes.
Calls windowsCalls(boost::asio::any_io_executor ex);

// Takes the system-wide mutex "Global\OrnaNetDNS" on a thread of its own,
// which keeps it until the procedure given back releases it (from that same
// thread). A mutex held by another process fails at once with the busy
// error: "busy: " and the "cleanup" trace's text; any other failure is
// "cleanup: " and that text. An abandoned mutex (its owner died) is taken.
base::Result<Platform::Procedure> lockDNS();

}  // namespace systemdns
