#include "entry/output.h"

#include <string>

#include "entry/stdio.h"

namespace entry {

void Output::line(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text).push_back('\n');
  std::lock_guard lock(mu_);
  writeStdout(buf);  // a vanished reader is not the writer's concern
}

}  // namespace entry
