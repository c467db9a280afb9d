#include "entry/output.h"

#include <string>

#include "entry/stdio.h"

namespace entry {

Output::Output() : write_(writeStdout) {}

Output::Output(Write write) : write_(std::move(write)) {}

void Output::line(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text).push_back('\n');
  std::lock_guard lock(mu_);
  write_(buf);  // a vanished reader is not the writer's concern
}

}  // namespace entry
