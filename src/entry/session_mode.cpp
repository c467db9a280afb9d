// Session mode: the first input line configures the session, every further
// line is handed to it, and the end of the input closes it.
//
// System mode gives the session a TUN device (Linux) or Wintun adapter
// (Windows) per connection, and one DNS guard for the whole session. On Linux
// the guard is over the routed platform for both mode values: the node runs
// the zone's responder on 127.0.0.1:53 and changes no DNS configuration of
// the system (the environment points its resolver there). On Windows mode
// value 2 is routed as well, and mode value 1 configures Windows' name
// resolution.
#include "base/runtime.h"
#include "entry/flags.h"
#include "entry/line_reader.h"
#include "entry/output.h"
#include "entry/program.h"
#include "entry/stdio.h"
#include "session/session.h"
#include "session/system.h"
#include "system/interface.h"
#include "systemdns/guard.h"
#ifdef _WIN32
#include "systemdns/win_platform.h"
#endif

namespace entry {

namespace {

constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

// The platform under the DNS guard for mode value 1 or 2.
std::unique_ptr<systemdns::Platform> dnsPlatform(asio::any_io_executor ex, int mode) {
#ifdef _WIN32
  if (mode == 1) return systemdns::windowsPlatform(std::move(ex));
#else
  (void)mode;  // no operating-system DNS configuration on Linux
#endif
  return systemdns::routedPlatform(std::move(ex));
}

session::System systemParts(asio::any_io_executor ex, int mode) {
  session::System system;
  system.interfaces = [ex] { return sys::createInterface(ex); };
  system.dns = session::dnsGuard(systemdns::Guard::create(dnsPlatform(ex, mode)));
  return system;
}

}  // namespace

int runSession(const Flags& flags) {
  LineReader in(kMaxLine, readStdin);
  auto first = in.next();
  if (!first) {
    complain("the first line of -session must be config");
    return 2;
  }
  Output out;
  base::Runtime runtime;
  const int mode = flags.dnsRouted ? 2 : flags.system ? 1 : 0;
  auto started = session::Session::create(
      runtime.executor(), *first, mode, flags.stun,
      [&out](std::string_view line) { out.line(line); },
      mode == 0 ? session::System{} : systemParts(runtime.executor(), mode));
  if (!started) {
    complain("config: " + started.error().text());
    return 2;
  }
  auto& s = *started;
  while (auto line = in.next()) s->send(std::move(*line));
  // The guard's report: the node's own DNS configuration may remain.
  if (base::Error dns = s->close()) {
    complain("dns_failed: " + dns.text());
    return 1;
  }
  return 0;
}

}  // namespace entry
