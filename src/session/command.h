// A host command between its acceptance and its reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"

namespace session {

struct Command {
  std::int64_t id = 0;
  std::string cmd;
  // Made fresh for each command, derived from nothing; ended by "cancel", by
  // the session's end, or by the command's own work.
  base::Context ctx = base::Context::withCancel(base::Context::background());

  void cancel() const { ctx.cancel(); }
};

using CommandPtr = std::shared_ptr<Command>;

}  // namespace session
