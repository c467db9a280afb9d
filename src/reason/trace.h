// A named operation made of timed operating-system steps. Each step leaves a
// line "<step> <outcome> <ms> ms"; a failure report is built from the lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "reason/step.h"

namespace reason {

class Trace {
 public:
  explicit Trace(std::string name) : name_(std::move(name)) {}

  // Runs one step: not at all when `ctx` has already ended, under `within`
  // when `limit` is above zero, else directly. Steps with a limit also write
  // "net: <name>: <line>" to standard error.
  base::Error call(const base::Context& ctx, std::string_view step, std::chrono::milliseconds limit,
                   const Step& proc);

  // The lines, the failing (last) step first and then the earlier ones in
  // order, joined with "; " and cut to fit 512 characters with the caller's
  // "<name>: " prefix; the last step's error stays attached.
  base::Error err() const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::string name_;
  std::vector<std::string> calls_;
  base::Error last_;
};

}  // namespace reason
