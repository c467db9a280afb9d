// Session mode: the first input line configures the session, every further
// line is handed to it, and the end of the input closes it.
#include "base/runtime.h"
#include "entry/flags.h"
#include "entry/line_reader.h"
#include "entry/output.h"
#include "entry/program.h"
#include "entry/stdio.h"
#include "session/session.h"

namespace entry {

namespace {
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
}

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
  auto started = session::Session::create(runtime.executor(), *first, mode, flags.stun,
                                          [&out](std::string_view line) { out.line(line); });
  if (!started) {
    complain("config: " + started.error().text());
    return 2;
  }
  auto& s = *started;
  while (auto line = in.next()) s->send(std::move(*line));
  s->close();
  return 0;
}

}  // namespace entry
